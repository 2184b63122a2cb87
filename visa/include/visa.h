/* The VISA application interface: types, constants and entry points of libVISA. */
#ifndef QV_VISA_H
#define QV_VISA_H

#include <stdarg.h>
#include "visatype.h"

/* Unsigned literal, so comparing it with a ViUInt32 version value involves no signed-to-unsigned
   conversion. */
#define VI_SPEC_VERSION (0x00500800U)

#if defined(__GNUC__)
/* Under GCC and compatible compilers, this marks every prototype below as exported with default
   visibility. The entry points therefore stay visible from the shared library even when it is
   built with hidden visibility as the default. Elsewhere the macro expands to nothing and the
   declarations are plain. */
#define VI_API __attribute__((visibility("default")))
#else
#define VI_API
#endif

/* Fixed at 64 bits rather than following pointer size, so it is the same type as ViBusAddress64.
   The plain register calls (viIn8, viMoveIn8, viMapAddress and so on) therefore take offsets just
   as wide as their Ex forms. */
typedef ViUInt64 ViBusAddress;
typedef ViUInt64 ViBusSize;
/* Carries every value passed to viSetAttribute by value. At 64 bits it holds whole 64-bit
   attributes such as VI_ATTR_USER_DATA_64, and also a pointer on targets whose pointers are at
   most 64 bits wide. */
typedef ViUInt64 ViAttrState;
typedef ViUInt64 ViBusAddress64;
/* Out-parameter type of viMemAlloc, which writes the allocated offset through it. It has the same
   width as ViPBusAddress64, used by viMemAllocEx. */
typedef ViBusAddress *ViPBusAddress;
typedef ViBusAddress64 *ViPBusAddress64;
typedef ViBusSize *ViPBusSize;

typedef ViUInt32 ViEventType;
typedef ViEventType *ViPEventType;
typedef ViEventType *ViAEventType;
/* Untyped because viGetAttribute receives no size along with the pointer. The caller must point it
   at storage as wide as the attribute's value, for example 64-bit storage for
   VI_ATTR_USER_DATA_64, or the call writes past or short of the variable. */
typedef void *ViPAttrState;
typedef ViAttr *ViPAttr;
typedef ViAttr *ViAAttr;

/* Lock keys are strings. viLock takes the requested key as a ViConstKeyId and writes the granted
   key into its accessKey array, which carries no length parameter. */
typedef ViString ViKeyId;
typedef ViConstString ViConstKeyId;
typedef ViPString ViPKeyId;
typedef ViUInt32 ViJobId;
typedef ViJobId *ViPJobId;
typedef ViUInt32 ViAccessMode;
typedef ViAccessMode *ViPAccessMode;
/* Events and find lists are both ViObject. The handles from viWaitOnEvent and viFindRsrc can
   therefore be passed to viClose and viGetAttribute, which take any ViObject. */
typedef ViObject ViEvent;
typedef ViEvent *ViPEvent;
typedef ViObject ViFindList;
typedef ViFindList *ViPFindList;
/* Type of the context argument of viEnableEvent. */
typedef ViUInt32 ViEventFilter;
/* Same as the C va_list, which is why stdarg.h is included; it feeds viVPrintf, viVSPrintf,
   viVScanf, viVSScanf and viVQueryf. Under the C rules for va_list, once a callee has read
   arguments through it, the caller's copy is indeterminate. It must be ended with va_end before
   any reuse, or duplicated with va_copy beforehand. */
typedef va_list ViVAList;

/* Callback shape for viInstallHandler: it receives the session, the event type and the event
   object. Its last parameter has the same type and name as the userHandle argument of
   viInstallHandler and viUninstallHandler. */
typedef ViStatus (*ViHndlr)(ViSession vi, ViEventType eventType, ViEvent event, ViAddr userHandle);

/* Constants of the VISA standard. */
#define VI_A16_SPACE                             (1)
/* Address-space selectors for the ViUInt16 space argument of the register calls and viMapAddress.
   They sit beside VI_LOCAL_SPACE (0), VI_OPAQUE_SPACE (0xFFFF) and the PXI spaces 9 to 0x10, and
   no two of these share a value. The constants throughout are ordered alphabetically by name, not
   by value, so related codes such as trigger lines are scattered. */
#define VI_A24_SPACE                             (2)
#define VI_A32_SPACE                             (3)
#define VI_A64_SPACE                             (4)
#define VI_ALL_ENABLED_EVENTS                    (0x3FFF7FFFU)
/* Mechanism values are single bits: VI_QUEUE is 1, VI_HNDLR is 2 and VI_SUSPEND_HNDLR is 4. This
   all-ones value is the widest a ViUInt16 mechanism can hold and contains each of them; for
   example, 0xFFFF & 4 is 4. */
#define VI_ALL_MECH                              (0xFFFF)
/* An integer constant zero, so passed where a ViHndlr is expected it converts to the null function
   pointer, which matches no installed handler. */
#define VI_ANY_HNDLR                             (0)
#define VI_ASRL488                               (4)
/* Consecutive codes 0 to 3 rather than bits (3 equals 1 | 2), so two of these cannot be OR-ed
   together and still be told apart. */
#define VI_ASRL_END_BREAK                        (3)
#define VI_ASRL_END_LAST_BIT                     (1)
#define VI_ASRL_END_NONE                         (0)
#define VI_ASRL_END_TERMCHAR                     (2)
/* Each flow-control value other than VI_ASRL_FLOW_NONE is a distinct bit (1, 2, 4), and
   VI_ASRL_FLOW_NONE is the value with none of them set. */
#define VI_ASRL_FLOW_DTR_DSR                     (4)
#define VI_ASRL_FLOW_NONE                        (0)
#define VI_ASRL_FLOW_RTS_CTS                     (2)
#define VI_ASRL_FLOW_XON_XOFF                    (1)
/* These have the same numbers as VI_IO_IN_BUF, VI_IO_OUT_BUF, VI_IO_IN_BUF_DISCARD and
   VI_IO_OUT_BUF_DISCARD, so either spelling gives viSetBuf and viFlush the same mask. They occupy
   bits 4 to 7, while VI_READ_BUF, VI_WRITE_BUF and their discard forms use bits 0 to 3. The two
   groups therefore OR together without overlap: VI_READ_BUF | VI_IO_IN_BUF is 0x11. */
#define VI_ASRL_IN_BUF                           (0x10)
#define VI_ASRL_IN_BUF_DISCARD                   (0x40)
#define VI_ASRL_OUT_BUF                          (0x20)
#define VI_ASRL_OUT_BUF_DISCARD                  (0x80)
#define VI_ASRL_PAR_EVEN                         (2)
#define VI_ASRL_PAR_MARK                         (3)
#define VI_ASRL_PAR_NONE                         (0)
#define VI_ASRL_PAR_ODD                          (1)
#define VI_ASRL_PAR_SPACE                        (4)
/* Each stop-bit value is ten times the number of stop bits: 0xA is 10 for one, 0xF is 15 for one
   and a half, and 0x14 is 20 for two. */
#define VI_ASRL_STOP_ONE                         (0xA)
#define VI_ASRL_STOP_ONE5                        (0xF)
#define VI_ASRL_STOP_TWO                         (0x14)
/* The RS-232 wire modes all have bit 0x80 set (0x80 to 0x82), while the RS-485 modes are 0 to 3.
   Bit 0x80 alone therefore tells the two families apart. */
#define VI_ASRL_WIRE_232_AUTO                    (0x82)
#define VI_ASRL_WIRE_232_DCE                     (0x81)
#define VI_ASRL_WIRE_232_DTE                     (0x80)
#define VI_ASRL_WIRE_485_2_AUTO                  (3)
#define VI_ASRL_WIRE_485_2_DTR_CTRL              (2)
#define VI_ASRL_WIRE_485_2_DTR_ECHO              (1)
#define VI_ASRL_WIRE_485_4                       (0)
/* Modes for the ViInt16 mode argument of viAssertIntrSignal: 1 to 7 each name a line, and 0 and -1
   are the two other modes. The -1 fits only because that parameter is signed. */
#define VI_ASSERT_IRQ1                           (1)
#define VI_ASSERT_IRQ2                           (2)
#define VI_ASSERT_IRQ3                           (3)
#define VI_ASSERT_IRQ4                           (4)
#define VI_ASSERT_IRQ5                           (5)
#define VI_ASSERT_IRQ6                           (6)
#define VI_ASSERT_IRQ7                           (7)
#define VI_ASSERT_SIGNAL                         (-1)
#define VI_ASSERT_USE_ASSIGNED                   (0)
/* Attribute identifiers, each an unsigned 32-bit literal passed as the ViAttr of viSetAttribute or
   viGetAttribute. Where two names share a number they are one attribute, and the library cannot
   tell which spelling a caller used. */
#define VI_ATTR_4882_COMPLIANT                   (0x3FFF019FU)
#define VI_ATTR_ASRL_ALLOW_TRANSMIT              (0x3FFF01BEU)
#define VI_ATTR_ASRL_AVAIL_NUM                   (0x3FFF00ACU)
#define VI_ATTR_ASRL_BAUD                        (0x3FFF0021U)
#define VI_ATTR_ASRL_BREAK_LEN                   (0x3FFF01BDU)
#define VI_ATTR_ASRL_BREAK_STATE                 (0x3FFF01BCU)
#define VI_ATTR_ASRL_CONNECTED                   (0x3FFF01BBU)
#define VI_ATTR_ASRL_CTS_STATE                   (0x3FFF00AEU)
#define VI_ATTR_ASRL_DATA_BITS                   (0x3FFF0022U)
#define VI_ATTR_ASRL_DCD_STATE                   (0x3FFF00AFU)
#define VI_ATTR_ASRL_DISCARD_NULL                (0x3FFF00B0U)
#define VI_ATTR_ASRL_DSR_STATE                   (0x3FFF00B1U)
#define VI_ATTR_ASRL_DTR_STATE                   (0x3FFF00B2U)
#define VI_ATTR_ASRL_END_IN                      (0x3FFF00B3U)
#define VI_ATTR_ASRL_END_OUT                     (0x3FFF00B4U)
#define VI_ATTR_ASRL_FLOW_CNTRL                  (0x3FFF0025U)
#define VI_ATTR_ASRL_PARITY                      (0x3FFF0023U)
#define VI_ATTR_ASRL_REPLACE_CHAR                (0x3FFF00BEU)
#define VI_ATTR_ASRL_RI_STATE                    (0x3FFF00BFU)
#define VI_ATTR_ASRL_RTS_STATE                   (0x3FFF00C0U)
#define VI_ATTR_ASRL_STOP_BITS                   (0x3FFF0024U)
#define VI_ATTR_ASRL_WIRE_MODE                   (0x3FFF01BFU)
#define VI_ATTR_ASRL_XOFF_CHAR                   (0x3FFF00C2U)
#define VI_ATTR_ASRL_XON_CHAR                    (0x3FFF00C1U)
#define VI_ATTR_BUFFER                           (0x3FFF4027U)
#define VI_ATTR_CMDR_LA                          (0x3FFF006BU)
#define VI_ATTR_DEST_ACCESS_PRIV                 (0x3FFF0039U)
#define VI_ATTR_DEST_BYTE_ORDER                  (0x3FFF003AU)
#define VI_ATTR_DEST_INCREMENT                   (0x3FFF0041U)
#define VI_ATTR_DEV_STATUS_BYTE                  (0x3FFF0189U)
#define VI_ATTR_DMA_ALLOW_EN                     (0x3FFF001EU)
#define VI_ATTR_EVENT_TYPE                       (0x3FFF4010U)
#define VI_ATTR_FDC_CHNL                         (0x3FFF000DU)
#define VI_ATTR_FDC_GEN_SIGNAL_EN                (0x3FFF0011U)
#define VI_ATTR_FDC_MODE                         (0x3FFF000FU)
#define VI_ATTR_FDC_USE_PAIR                     (0x3FFF0013U)
#define VI_ATTR_FILE_APPEND_EN                   (0x3FFF0192U)
#define VI_ATTR_GPIB_ADDR_STATE                  (0x3FFF005CU)
#define VI_ATTR_GPIB_ATN_STATE                   (0x3FFF0057U)
#define VI_ATTR_GPIB_CIC_STATE                   (0x3FFF005EU)
#define VI_ATTR_GPIB_HS488_CBL_LEN               (0x3FFF0069U)
#define VI_ATTR_GPIB_NDAC_STATE                  (0x3FFF0062U)
#define VI_ATTR_GPIB_PRIMARY_ADDR                (0x3FFF0172U)
#define VI_ATTR_GPIB_READDR_EN                   (0x3FFF001BU)
#define VI_ATTR_GPIB_RECV_CIC_STATE              (0x3FFF4193U)
#define VI_ATTR_GPIB_REN_STATE                   (0x3FFF0181U)
#define VI_ATTR_GPIB_SECONDARY_ADDR              (0x3FFF0173U)
#define VI_ATTR_GPIB_SRQ_STATE                   (0x3FFF0067U)
#define VI_ATTR_GPIB_SYS_CNTRL_STATE             (0x3FFF0068U)
#define VI_ATTR_GPIB_UNADDR_EN                   (0x3FFF0184U)
#define VI_ATTR_IMMEDIATE_SERV                   (0x3FFF0100U)
#define VI_ATTR_INTF_INST_NAME                   (0xBFFF00E9U)
#define VI_ATTR_INTF_NUM                         (0x3FFF0176U)
#define VI_ATTR_INTF_PARENT_NUM                  (0x3FFF0101U)
#define VI_ATTR_INTF_TYPE                        (0x3FFF0171U)
#define VI_ATTR_INTR_STATUS_ID                   (0x3FFF4023U)
#define VI_ATTR_IO_PROT                          (0x3FFF001CU)
#define VI_ATTR_JOB_ID                           (0x3FFF4006U)
#define VI_ATTR_MAINFRAME_LA                     (0x3FFF0070U)
#define VI_ATTR_MANF_ID                          (0x3FFF00D9U)
#define VI_ATTR_MANF_NAME                        (0xBFFF0072U)
#define VI_ATTR_MAX_QUEUE_LENGTH                 (0x3FFF0005U)
/* Same number as VI_ATTR_MEM_BASE_64, just as VI_ATTR_MEM_SIZE equals VI_ATTR_MEM_SIZE_64. The
   unsuffixed names are the 64-bit attributes, and the _32 names are separate attributes with their
   own numbers. */
#define VI_ATTR_MEM_BASE                         (0x3FFF00D0U)
#define VI_ATTR_MEM_BASE_32                      (0x3FFF00ADU)
#define VI_ATTR_MEM_BASE_64                      (0x3FFF00D0U)
#define VI_ATTR_MEM_SIZE                         (0x3FFF00D1U)
#define VI_ATTR_MEM_SIZE_32                      (0x3FFF00DDU)
#define VI_ATTR_MEM_SIZE_64                      (0x3FFF00D1U)
#define VI_ATTR_MEM_SPACE                        (0x3FFF00DEU)
#define VI_ATTR_MODEL_CODE                       (0x3FFF00DFU)
#define VI_ATTR_MODEL_NAME                       (0xBFFF0077U)
#define VI_ATTR_OPER_NAME                        (0xBFFF4042U)
#define VI_ATTR_PXI_ACTUAL_LWIDTH                (0x3FFF0243U)
#define VI_ATTR_PXI_BUS_NUM                      (0x3FFF0205U)
#define VI_ATTR_PXI_CHASSIS                      (0x3FFF0206U)
#define VI_ATTR_PXI_DEST_TRIG_BUS                (0x3FFF020EU)
#define VI_ATTR_PXI_DEV_NUM                      (0x3FFF0201U)
#define VI_ATTR_PXI_DSTAR_BUS                    (0x3FFF0244U)
#define VI_ATTR_PXI_DSTAR_SET                    (0x3FFF0245U)
#define VI_ATTR_PXI_FUNC_NUM                     (0x3FFF0202U)
#define VI_ATTR_PXI_IS_EXPRESS                   (0x3FFF0240U)
#define VI_ATTR_PXI_MAX_LWIDTH                   (0x3FFF0242U)
/* For every BAR from 0 to 5, the unsuffixed base and size names equal their _64 forms, while the
   _32 forms have their own numbers. For BARn, the 64-bit base is 0x3FFF0228 plus n and the 64-bit
   size is 0x3FFF0238 plus n, so BAR3's size is 0x3FFF023B. */
#define VI_ATTR_PXI_MEM_BASE_BAR0                (0x3FFF0228U)
#define VI_ATTR_PXI_MEM_BASE_BAR0_32             (0x3FFF0221U)
#define VI_ATTR_PXI_MEM_BASE_BAR0_64             (0x3FFF0228U)
#define VI_ATTR_PXI_MEM_BASE_BAR1                (0x3FFF0229U)
#define VI_ATTR_PXI_MEM_BASE_BAR1_32             (0x3FFF0222U)
#define VI_ATTR_PXI_MEM_BASE_BAR1_64             (0x3FFF0229U)
#define VI_ATTR_PXI_MEM_BASE_BAR2                (0x3FFF022AU)
#define VI_ATTR_PXI_MEM_BASE_BAR2_32             (0x3FFF0223U)
#define VI_ATTR_PXI_MEM_BASE_BAR2_64             (0x3FFF022AU)
#define VI_ATTR_PXI_MEM_BASE_BAR3                (0x3FFF022BU)
#define VI_ATTR_PXI_MEM_BASE_BAR3_32             (0x3FFF0224U)
#define VI_ATTR_PXI_MEM_BASE_BAR3_64             (0x3FFF022BU)
#define VI_ATTR_PXI_MEM_BASE_BAR4                (0x3FFF022CU)
#define VI_ATTR_PXI_MEM_BASE_BAR4_32             (0x3FFF0225U)
#define VI_ATTR_PXI_MEM_BASE_BAR4_64             (0x3FFF022CU)
#define VI_ATTR_PXI_MEM_BASE_BAR5                (0x3FFF022DU)
#define VI_ATTR_PXI_MEM_BASE_BAR5_32             (0x3FFF0226U)
#define VI_ATTR_PXI_MEM_BASE_BAR5_64             (0x3FFF022DU)
#define VI_ATTR_PXI_MEM_SIZE_BAR0                (0x3FFF0238U)
#define VI_ATTR_PXI_MEM_SIZE_BAR0_32             (0x3FFF0231U)
#define VI_ATTR_PXI_MEM_SIZE_BAR0_64             (0x3FFF0238U)
#define VI_ATTR_PXI_MEM_SIZE_BAR1                (0x3FFF0239U)
#define VI_ATTR_PXI_MEM_SIZE_BAR1_32             (0x3FFF0232U)
#define VI_ATTR_PXI_MEM_SIZE_BAR1_64             (0x3FFF0239U)
#define VI_ATTR_PXI_MEM_SIZE_BAR2                (0x3FFF023AU)
#define VI_ATTR_PXI_MEM_SIZE_BAR2_32             (0x3FFF0233U)
#define VI_ATTR_PXI_MEM_SIZE_BAR2_64             (0x3FFF023AU)
#define VI_ATTR_PXI_MEM_SIZE_BAR3                (0x3FFF023BU)
#define VI_ATTR_PXI_MEM_SIZE_BAR3_32             (0x3FFF0234U)
#define VI_ATTR_PXI_MEM_SIZE_BAR3_64             (0x3FFF023BU)
#define VI_ATTR_PXI_MEM_SIZE_BAR4                (0x3FFF023CU)
#define VI_ATTR_PXI_MEM_SIZE_BAR4_32             (0x3FFF0235U)
#define VI_ATTR_PXI_MEM_SIZE_BAR4_64             (0x3FFF023CU)
#define VI_ATTR_PXI_MEM_SIZE_BAR5                (0x3FFF023DU)
#define VI_ATTR_PXI_MEM_SIZE_BAR5_32             (0x3FFF0236U)
#define VI_ATTR_PXI_MEM_SIZE_BAR5_64             (0x3FFF023DU)
/* One memory-type attribute per BAR, numbered 0x3FFF0211 through 0x3FFF0216 in BAR order. */
#define VI_ATTR_PXI_MEM_TYPE_BAR0                (0x3FFF0211U)
#define VI_ATTR_PXI_MEM_TYPE_BAR1                (0x3FFF0212U)
#define VI_ATTR_PXI_MEM_TYPE_BAR2                (0x3FFF0213U)
#define VI_ATTR_PXI_MEM_TYPE_BAR3                (0x3FFF0214U)
#define VI_ATTR_PXI_MEM_TYPE_BAR4                (0x3FFF0215U)
#define VI_ATTR_PXI_MEM_TYPE_BAR5                (0x3FFF0216U)
#define VI_ATTR_PXI_RECV_INTR_DATA               (0x3FFF4241U)
#define VI_ATTR_PXI_RECV_INTR_SEQ                (0x3FFF4240U)
#define VI_ATTR_PXI_SLOTPATH                     (0xBFFF0207U)
#define VI_ATTR_PXI_SLOT_LBUS_LEFT               (0x3FFF0208U)
#define VI_ATTR_PXI_SLOT_LBUS_RIGHT              (0x3FFF0209U)
#define VI_ATTR_PXI_SLOT_LWIDTH                  (0x3FFF0241U)
#define VI_ATTR_PXI_SRC_TRIG_BUS                 (0x3FFF020DU)
#define VI_ATTR_PXI_STAR_TRIG_BUS                (0x3FFF020BU)
#define VI_ATTR_PXI_STAR_TRIG_LINE               (0x3FFF020CU)
#define VI_ATTR_PXI_TRIG_BUS                     (0x3FFF020AU)
#define VI_ATTR_RD_BUF_OPER_MODE                 (0x3FFF002AU)
#define VI_ATTR_RD_BUF_SIZE                      (0x3FFF002BU)
#define VI_ATTR_RECV_INTR_LEVEL                  (0x3FFF4041U)
#define VI_ATTR_RECV_TCPIP_ADDR                  (0xBFFF4198U)
#define VI_ATTR_RECV_TRIG_ID                     (0x3FFF4012U)
/* Same number as VI_ATTR_RET_COUNT_64; the _32 form is a different attribute. */
#define VI_ATTR_RET_COUNT                        (0x3FFF4028U)
#define VI_ATTR_RET_COUNT_32                     (0x3FFF4026U)
#define VI_ATTR_RET_COUNT_64                     (0x3FFF4028U)
#define VI_ATTR_RM_SESSION                       (0x3FFF00C4U)
#define VI_ATTR_RSRC_CLASS                       (0xBFFF0001U)
#define VI_ATTR_RSRC_IMPL_VERSION                (0x3FFF0003U)
#define VI_ATTR_RSRC_LOCK_STATE                  (0x3FFF0004U)
#define VI_ATTR_RSRC_MANF_ID                     (0x3FFF0175U)
#define VI_ATTR_RSRC_MANF_NAME                   (0xBFFF0174U)
#define VI_ATTR_RSRC_NAME                        (0xBFFF0002U)
#define VI_ATTR_RSRC_SPEC_VERSION                (0x3FFF0170U)
#define VI_ATTR_SEND_END_EN                      (0x3FFF0016U)
#define VI_ATTR_SIGP_STATUS_ID                   (0x3FFF4011U)
#define VI_ATTR_SLOT                             (0x3FFF00E8U)
#define VI_ATTR_SRC_ACCESS_PRIV                  (0x3FFF003CU)
#define VI_ATTR_SRC_BYTE_ORDER                   (0x3FFF003DU)
#define VI_ATTR_SRC_INCREMENT                    (0x3FFF0040U)
#define VI_ATTR_STATUS                           (0x3FFF4025U)
#define VI_ATTR_SUPPRESS_END_EN                  (0x3FFF0036U)
#define VI_ATTR_TCPIP_ADDR                       (0xBFFF0195U)
#define VI_ATTR_TCPIP_DEVICE_NAME                (0xBFFF0199U)
#define VI_ATTR_TCPIP_HISLIP_MAX_MESSAGE_KB      (0x3FFF0302U)
#define VI_ATTR_TCPIP_HISLIP_OVERLAP_EN          (0x3FFF0300U)
#define VI_ATTR_TCPIP_HISLIP_VERSION             (0x3FFF0301U)
#define VI_ATTR_TCPIP_HOSTNAME                   (0xBFFF0196U)
#define VI_ATTR_TCPIP_IS_HISLIP                  (0x3FFF0303U)
#define VI_ATTR_TCPIP_KEEPALIVE                  (0x3FFF019BU)
#define VI_ATTR_TCPIP_NODELAY                    (0x3FFF019AU)
#define VI_ATTR_TCPIP_PORT                       (0x3FFF0197U)
#define VI_ATTR_TERMCHAR                         (0x3FFF0018U)
#define VI_ATTR_TERMCHAR_EN                      (0x3FFF0038U)
#define VI_ATTR_TMO_VALUE                        (0x3FFF001AU)
#define VI_ATTR_TRIG_ID                          (0x3FFF0177U)
#define VI_ATTR_USB_ALT_SETTING                  (0x3FFF01A8U)
#define VI_ATTR_USB_BULK_IN_PIPE                 (0x3FFF01A3U)
#define VI_ATTR_USB_BULK_IN_STATUS               (0x3FFF01ADU)
#define VI_ATTR_USB_BULK_OUT_PIPE                (0x3FFF01A2U)
#define VI_ATTR_USB_BULK_OUT_STATUS              (0x3FFF01ACU)
#define VI_ATTR_USB_CLASS                        (0x3FFF01A5U)
#define VI_ATTR_USB_CTRL_PIPE                    (0x3FFF01B0U)
#define VI_ATTR_USB_END_IN                       (0x3FFF01A9U)
#define VI_ATTR_USB_INTFC_NUM                    (0x3FFF01A1U)
#define VI_ATTR_USB_INTR_IN_PIPE                 (0x3FFF01A4U)
#define VI_ATTR_USB_INTR_IN_STATUS               (0x3FFF01AEU)
#define VI_ATTR_USB_MAX_INTR_SIZE                (0x3FFF01AFU)
#define VI_ATTR_USB_NUM_INTFCS                   (0x3FFF01AAU)
#define VI_ATTR_USB_NUM_PIPES                    (0x3FFF01ABU)
#define VI_ATTR_USB_PROTOCOL                     (0x3FFF01A7U)
#define VI_ATTR_USB_RECV_INTR_DATA               (0xBFFF41B1U)
#define VI_ATTR_USB_RECV_INTR_SIZE               (0x3FFF41B0U)
#define VI_ATTR_USB_SERIAL_NUM                   (0xBFFF01A0U)
#define VI_ATTR_USB_SUBCLASS                     (0x3FFF01A6U)
/* Same number as VI_ATTR_USER_DATA_64, so the unsuffixed name is the 64-bit attribute, which a
   ViAttrState carries whole on a set. */
#define VI_ATTR_USER_DATA                        (0x3FFF000AU)
#define VI_ATTR_USER_DATA_32                     (0x3FFF0007U)
#define VI_ATTR_USER_DATA_64                     (0x3FFF000AU)
#define VI_ATTR_VXI_DEV_CLASS                    (0x3FFF006CU)
#define VI_ATTR_VXI_LA                           (0x3FFF00D5U)
#define VI_ATTR_VXI_TRIG_DIR                     (0x3FFF4044U)
#define VI_ATTR_VXI_TRIG_LINES_EN                (0x3FFF4043U)
#define VI_ATTR_VXI_TRIG_STATUS                  (0x3FFF008DU)
#define VI_ATTR_VXI_TRIG_SUPPORT                 (0x3FFF0194U)
#define VI_ATTR_VXI_VME_INTR_STATUS              (0x3FFF008BU)
#define VI_ATTR_VXI_VME_SYSFAIL_STATE            (0x3FFF0094U)
#define VI_ATTR_WIN_ACCESS                       (0x3FFF00C3U)
#define VI_ATTR_WIN_ACCESS_PRIV                  (0x3FFF0045U)
/* Same number as VI_ATTR_WIN_BASE_ADDR_64; the _32 form is a different attribute. */
#define VI_ATTR_WIN_BASE_ADDR                    (0x3FFF009BU)
#define VI_ATTR_WIN_BASE_ADDR_32                 (0x3FFF0098U)
#define VI_ATTR_WIN_BASE_ADDR_64                 (0x3FFF009BU)
#define VI_ATTR_WIN_BYTE_ORDER                   (0x3FFF0047U)
#define VI_ATTR_WIN_SIZE                         (0x3FFF009AU)
#define VI_ATTR_WIN_SIZE_32                      (0x3FFF009AU)
#define VI_ATTR_WIN_SIZE_64                      (0x3FFF009CU)
#define VI_ATTR_WR_BUF_OPER_MODE                 (0x3FFF002DU)
#define VI_ATTR_WR_BUF_SIZE                      (0x3FFF002EU)
/* Byte-order values: big-endian is 0 and VI_LITTLE_ENDIAN is 1. */
#define VI_BIG_ENDIAN                            (0)
/* Access-privilege codes run without gaps from VI_DATA_PRIV (0) to VI_D64_SST320 (0xB). Data,
   program and block each take a privileged even code followed by a non-privileged odd one (0–1,
   2–3, 4–5), and the D64 forms take 6 to 0xB. */
#define VI_BLCK_NPRIV                            (5)
#define VI_BLCK_PRIV                             (4)
#define VI_D64_2EVME                             (8)
#define VI_D64_NPRIV                             (7)
#define VI_D64_PRIV                              (6)
#define VI_D64_SST160                            (9)
#define VI_D64_SST267                            (0xA)
#define VI_D64_SST320                            (0xB)
#define VI_DATA_NPRIV                            (1)
#define VI_DATA_PRIV                             (0)
/* These continue the run of VI_NMAPPED (1) and VI_USE_OPERS (2), so the four window-access modes
   are the codes 1 to 4. */
#define VI_DEREF_ADDR                            (3)
#define VI_DEREF_ADDR_BYTE_SWAP                  (4)
/* Each error code is 0xBFFF0000 plus a small number, cast to ViStatus. With ViStatus a signed
   32-bit type on a two's-complement target, these are negative: VI_ERROR_SYSTEM_ERROR is
   -1073807360 and VI_ERROR_TMO (0xBFFF0015) is -1073807339. Success and warning codes start with
   0x3FFF and are positive, and VI_SUCCESS is 0. A test of status < VI_SUCCESS therefore picks out
   exactly the error codes among these constants. */
#define VI_ERROR_ABORT                           ((ViStatus)0xBFFF0030)
#define VI_ERROR_ALLOC                           ((ViStatus)0xBFFF003C)
#define VI_ERROR_ASRL_FRAMING                    ((ViStatus)0xBFFF006B)
#define VI_ERROR_ASRL_OVERRUN                    ((ViStatus)0xBFFF006C)
#define VI_ERROR_ASRL_PARITY                     ((ViStatus)0xBFFF006A)
#define VI_ERROR_ATTR_READONLY                   ((ViStatus)0xBFFF001F)
#define VI_ERROR_BERR                            ((ViStatus)0xBFFF0038)
#define VI_ERROR_CLOSING_FAILED                  ((ViStatus)0xBFFF0016)
#define VI_ERROR_CONN_LOST                       ((ViStatus)0xBFFF00A6)
#define VI_ERROR_FILE_ACCESS                     ((ViStatus)0xBFFF00A1)
#define VI_ERROR_FILE_IO                         ((ViStatus)0xBFFF00A2)
#define VI_ERROR_HNDLR_NINSTALLED                ((ViStatus)0xBFFF0028)
#define VI_ERROR_INP_PROT_VIOL                   ((ViStatus)0xBFFF0037)
#define VI_ERROR_INTF_NUM_NCONFIG                ((ViStatus)0xBFFF00A5)
#define VI_ERROR_INTR_PENDING                    ((ViStatus)0xBFFF0068)
#define VI_ERROR_INV_ACCESS_KEY                  ((ViStatus)0xBFFF0021)
#define VI_ERROR_INV_ACC_MODE                    ((ViStatus)0xBFFF0013)
#define VI_ERROR_INV_CONTEXT                     ((ViStatus)0xBFFF002A)
#define VI_ERROR_INV_DEGREE                      ((ViStatus)0xBFFF001B)
#define VI_ERROR_INV_EVENT                       ((ViStatus)0xBFFF0026)
#define VI_ERROR_INV_EXPR                        ((ViStatus)0xBFFF0010)
#define VI_ERROR_INV_FMT                         ((ViStatus)0xBFFF003F)
#define VI_ERROR_INV_HNDLR_REF                   ((ViStatus)0xBFFF0029)
#define VI_ERROR_INV_JOB_ID                      ((ViStatus)0xBFFF001C)
#define VI_ERROR_INV_LENGTH                      ((ViStatus)0xBFFF0083)
#define VI_ERROR_INV_LINE                        ((ViStatus)0xBFFF00A0)
#define VI_ERROR_INV_LOCK_TYPE                   ((ViStatus)0xBFFF0020)
#define VI_ERROR_INV_MASK                        ((ViStatus)0xBFFF003D)
#define VI_ERROR_INV_MECH                        ((ViStatus)0xBFFF0027)
#define VI_ERROR_INV_MODE                        ((ViStatus)0xBFFF0091)
#define VI_ERROR_INV_OBJECT                      ((ViStatus)0xBFFF000E)
#define VI_ERROR_INV_OFFSET                      ((ViStatus)0xBFFF0051)
#define VI_ERROR_INV_PARAMETER                   ((ViStatus)0xBFFF0078)
#define VI_ERROR_INV_PROT                        ((ViStatus)0xBFFF0079)
#define VI_ERROR_INV_RSRC_NAME                   ((ViStatus)0xBFFF0012)
#define VI_ERROR_INV_SETUP                       ((ViStatus)0xBFFF003A)
#define VI_ERROR_INV_SIZE                        ((ViStatus)0xBFFF007B)
#define VI_ERROR_INV_SPACE                       ((ViStatus)0xBFFF004E)
#define VI_ERROR_INV_WIDTH                       ((ViStatus)0xBFFF0052)
#define VI_ERROR_IN_PROGRESS                     ((ViStatus)0xBFFF0039)
#define VI_ERROR_IO                              ((ViStatus)0xBFFF003E)
#define VI_ERROR_LIBRARY_NFOUND                  ((ViStatus)0xBFFF009E)
#define VI_ERROR_LINE_IN_USE                     ((ViStatus)0xBFFF0042)
#define VI_ERROR_MACHINE_NAVAIL                  ((ViStatus)0xBFFF00A7)
#define VI_ERROR_MEM_NSHARED                     ((ViStatus)0xBFFF009D)
#define VI_ERROR_NCIC                            ((ViStatus)0xBFFF0060)
#define VI_ERROR_NENABLED                        ((ViStatus)0xBFFF002F)
#define VI_ERROR_NIMPL_OPER                      ((ViStatus)0xBFFF0081)
#define VI_ERROR_NLISTENERS                      ((ViStatus)0xBFFF005F)
#define VI_ERROR_NPERMISSION                     ((ViStatus)0xBFFF00A8)
#define VI_ERROR_NSUP_ALIGN_OFFSET               ((ViStatus)0xBFFF0070)
#define VI_ERROR_NSUP_ATTR                       ((ViStatus)0xBFFF001D)
#define VI_ERROR_NSUP_ATTR_STATE                 ((ViStatus)0xBFFF001E)
#define VI_ERROR_NSUP_FMT                        ((ViStatus)0xBFFF0041)
#define VI_ERROR_NSUP_INTR                       ((ViStatus)0xBFFF009F)
#define VI_ERROR_NSUP_LINE                       ((ViStatus)0xBFFF00A3)
#define VI_ERROR_NSUP_MECH                       ((ViStatus)0xBFFF00A4)
#define VI_ERROR_NSUP_MODE                       ((ViStatus)0xBFFF0046)
#define VI_ERROR_NSUP_OFFSET                     ((ViStatus)0xBFFF0054)
#define VI_ERROR_NSUP_OPER                       ((ViStatus)0xBFFF0067)
#define VI_ERROR_NSUP_VAR_WIDTH                  ((ViStatus)0xBFFF0055)
#define VI_ERROR_NSUP_WIDTH                      ((ViStatus)0xBFFF0076)
#define VI_ERROR_NSYS_CNTLR                      ((ViStatus)0xBFFF0061)
#define VI_ERROR_OUTP_PROT_VIOL                  ((ViStatus)0xBFFF0036)
#define VI_ERROR_QUEUE_ERROR                     ((ViStatus)0xBFFF003B)
#define VI_ERROR_QUEUE_OVERFLOW                  ((ViStatus)0xBFFF002D)
#define VI_ERROR_RAW_RD_PROT_VIOL                ((ViStatus)0xBFFF0035)
#define VI_ERROR_RAW_WR_PROT_VIOL                ((ViStatus)0xBFFF0034)
#define VI_ERROR_RESP_PENDING                    ((ViStatus)0xBFFF0059)
#define VI_ERROR_RSRC_BUSY                       ((ViStatus)0xBFFF0072)
#define VI_ERROR_RSRC_LOCKED                     ((ViStatus)0xBFFF000F)
#define VI_ERROR_RSRC_NFOUND                     ((ViStatus)0xBFFF0011)
#define VI_ERROR_SESN_NLOCKED                    ((ViStatus)0xBFFF009C)
#define VI_ERROR_SRQ_NOCCURRED                   ((ViStatus)0xBFFF004A)
/* Its low 16 bits are zero, so it is the lowest of the error codes and every other error compares
   above it. */
#define VI_ERROR_SYSTEM_ERROR                    ((ViStatus)0xBFFF0000)
#define VI_ERROR_TMO                             ((ViStatus)0xBFFF0015)
#define VI_ERROR_TRIG_NMAPPED                    ((ViStatus)0xBFFF006E)
#define VI_ERROR_USER_BUF                        ((ViStatus)0xBFFF0071)
#define VI_ERROR_WINDOW_MAPPED                   ((ViStatus)0xBFFF0080)
#define VI_ERROR_WINDOW_NMAPPED                  ((ViStatus)0xBFFF0057)
/* Event-type codes for the ViEventType arguments of viEnableEvent, viWaitOnEvent and
   viInstallHandler. They are plain unsigned literals, unlike the status codes, which carry a
   ViStatus cast. */
#define VI_EVENT_CLEAR                           (0x3FFF200DU)
#define VI_EVENT_EXCEPTION                       (0xBFFF200EU)
#define VI_EVENT_GPIB_CIC                        (0x3FFF2012U)
#define VI_EVENT_GPIB_LISTEN                     (0x3FFF2014U)
#define VI_EVENT_GPIB_TALK                       (0x3FFF2013U)
#define VI_EVENT_IO_COMPLETION                   (0x3FFF2009U)
#define VI_EVENT_PXI_INTR                        (0x3FFF2022U)
#define VI_EVENT_SERVICE_REQ                     (0x3FFF200BU)
#define VI_EVENT_TCPIP_CONNECT                   (0x3FFF2036U)
#define VI_EVENT_TRIG                            (0xBFFF200AU)
#define VI_EVENT_USB_INTR                        (0x3FFF2037U)
#define VI_EVENT_VXI_SIGP                        (0x3FFF2020U)
#define VI_EVENT_VXI_VME_INTR                    (0xBFFF2021U)
#define VI_EVENT_VXI_VME_SYSFAIL                 (0x3FFF201DU)
#define VI_EVENT_VXI_VME_SYSRESET                (0x3FFF201EU)
/* Lock types for ViAccessMode arguments such as viLock's lockType. Together with VI_NO_LOCK (0)
   and VI_LOAD_CONFIG (4), the nonzero values 1, 2 and 4 are separate bits. */
#define VI_EXCLUSIVE_LOCK                        (1)
/* Several short names equal a VI_PROT_ form, so either spelling gives the same number: VI_FDC
   equals VI_PROT_FDC (2), VI_NORMAL equals VI_PROT_NORMAL (1), VI_HS488 equals VI_PROT_HS488 (3),
   and VI_ASRL488 equals VI_PROT_4882_STRS (4). */
#define VI_FDC                                   (2)
#define VI_FDC_NORMAL                            (1)
#define VI_FDC_STREAM                            (2)
/* 256 characters. viFindRsrc and viFindNext write a description into desc[] with no length
   parameter, so the caller's array must be large enough, for example ViChar desc[VI_FIND_BUFLEN]. */
#define VI_FIND_BUFLEN                           (0x100)
#define VI_FLUSH_DISABLE                         (3)
#define VI_FLUSH_ON_ACCESS                       (1)
#define VI_FLUSH_WHEN_FULL                       (2)
/* Modes 0 to 3 for viGpibControlATN's ViUInt16 mode: the two assert modes are odd (1, 3) and the
   two deassert modes are even (0, 2). */
#define VI_GPIB_ATN_ASSERT                       (1)
#define VI_GPIB_ATN_ASSERT_IMMEDIATE             (3)
#define VI_GPIB_ATN_DEASSERT                     (0)
#define VI_GPIB_ATN_DEASSERT_HANDSHAKE           (2)
#define VI_GPIB_HS488_DISABLED                   (0)
#define VI_GPIB_HS488_NIMPL                      (-1)
/* GPIB addressing states: unaddressed is 0, talker is 1 and listener is 2. */
#define VI_GPIB_LISTENER                         (2)
/* Modes 0 to 6 for viGpibControlREN's ViUInt16 mode, listed by name rather than by value. */
#define VI_GPIB_REN_ADDRESS_GTL                  (6)
#define VI_GPIB_REN_ASSERT                       (1)
#define VI_GPIB_REN_ASSERT_ADDRESS               (3)
#define VI_GPIB_REN_ASSERT_ADDRESS_LLO           (5)
#define VI_GPIB_REN_ASSERT_LLO                   (4)
#define VI_GPIB_REN_DEASSERT                     (0)
#define VI_GPIB_REN_DEASSERT_GTL                 (2)
#define VI_GPIB_TALKER                           (1)
#define VI_GPIB_UNADDRESSED                      (0)
#define VI_HNDLR                                 (2)
#define VI_HS488                                 (3)
/* Interface types 1 to 9, such as the intfType written by viParseRsrc. No interface here uses 0. */
#define VI_INTF_ASRL                             (4)
#define VI_INTF_FIREWIRE                         (9)
#define VI_INTF_GPIB                             (1)
#define VI_INTF_GPIB_VXI                         (3)
#define VI_INTF_PXI                              (5)
#define VI_INTF_RIO                              (8)
#define VI_INTF_TCPIP                            (6)
#define VI_INTF_USB                              (7)
#define VI_INTF_VXI                              (2)
#define VI_IO_IN_BUF                             (0x10)
#define VI_IO_IN_BUF_DISCARD                     (0x40)
#define VI_IO_OUT_BUF                            (0x20)
#define VI_IO_OUT_BUF_DISCARD                    (0x80)
#define VI_LITTLE_ENDIAN                         (1)
#define VI_LOAD_CONFIG                           (4)
#define VI_LOCAL_SPACE                           (0)
#define VI_NMAPPED                               (1)
#define VI_NORMAL                                (1)
#define VI_NO_LOCK                               (0)
/* The all-ones 16-bit value, given as viGpibPassControl's ViUInt16 secAddr. */
#define VI_NO_SEC_ADDR                           (0xFFFF)
/* Also 0xFFFF, the largest ViUInt16 space selector. It shares its number with VI_NO_SEC_ADDR and
   VI_ALL_MECH, but each goes to a different parameter. */
#define VI_OPAQUE_SPACE                          (0xFFFF)
#define VI_PROG_NPRIV                            (3)
#define VI_PROG_PRIV                             (2)
#define VI_PROT_4882_STRS                        (4)
#define VI_PROT_FDC                              (2)
#define VI_PROT_HS488                            (3)
#define VI_PROT_NORMAL                           (1)
#define VI_PROT_USBTMC_VENDOR                    (5)
/* PXI address types, numbered 0 to 3. */
#define VI_PXI_ADDR_CFG                          (3)
#define VI_PXI_ADDR_IO                           (2)
#define VI_PXI_ADDR_MEM                          (1)
#define VI_PXI_ADDR_NONE                         (0)
/* VI_PXI_BARn_SPACE is 0xB plus n, so BAR3 is 0xE (14). These follow VI_PXI_CFG_SPACE (0xA) and
   VI_PXI_ALLOC_SPACE (9), so the PXI spaces fill 9 to 0x10 without gaps. */
#define VI_PXI_ALLOC_SPACE                       (9)
#define VI_PXI_BAR0_SPACE                        (0xB)
#define VI_PXI_BAR1_SPACE                        (0xC)
#define VI_PXI_BAR2_SPACE                        (0xD)
#define VI_PXI_BAR3_SPACE                        (0xE)
#define VI_PXI_BAR4_SPACE                        (0xF)
#define VI_PXI_BAR5_SPACE                        (0x10)
#define VI_PXI_CFG_SPACE                         (0xA)
/* VI_PXI_LBUS_STAR_TRIG_BUS_n is 0x3E8 (1000) plus n, so bus 9 is 0x3F1 (1009). 0x7D0 is 2000, 0
   is none and -1 is unknown. */
#define VI_PXI_LBUS_NONE                         (0)
#define VI_PXI_LBUS_SCXI                         (0x7D0)
#define VI_PXI_LBUS_STAR_TRIG_BUS_0              (0x3E8)
#define VI_PXI_LBUS_STAR_TRIG_BUS_1              (0x3E9)
#define VI_PXI_LBUS_STAR_TRIG_BUS_2              (0x3EA)
#define VI_PXI_LBUS_STAR_TRIG_BUS_3              (0x3EB)
#define VI_PXI_LBUS_STAR_TRIG_BUS_4              (0x3EC)
#define VI_PXI_LBUS_STAR_TRIG_BUS_5              (0x3ED)
#define VI_PXI_LBUS_STAR_TRIG_BUS_6              (0x3EE)
#define VI_PXI_LBUS_STAR_TRIG_BUS_7              (0x3EF)
#define VI_PXI_LBUS_STAR_TRIG_BUS_8              (0x3F0)
#define VI_PXI_LBUS_STAR_TRIG_BUS_9              (0x3F1)
#define VI_PXI_LBUS_UNKNOWN                      (-1)
#define VI_PXI_STAR_TRIG_CONTROLLER              (0x585)
#define VI_QUEUE                                 (1)
#define VI_READ_BUF                              (1)
#define VI_READ_BUF_DISCARD                      (4)
#define VI_SHARED_LOCK                           (2)
#define VI_STATE_ASSERTED                        (1)
#define VI_STATE_UNASSERTED                      (0)
/* Like VI_PXI_LBUS_UNKNOWN, VI_USB_PIPE_STATE_UNKNOWN and VI_UNKNOWN_LA, this -1 is a plain int. A
   value kept in an unsigned 16-bit variable promotes to int as at most 65535 and never compares
   equal to it, so such results must be held in a signed type. */
#define VI_STATE_UNKNOWN                         (-1)
/* Unlike the other status constants, this is a plain int literal with no ViStatus cast.
   Comparisons with a ViStatus still work through the usual arithmetic conversions. */
#define VI_SUCCESS                               (0)
/* Success codes are nonzero and positive, so a call that reports, say, VI_SUCCESS_TERM_CHAR fails
   a test written as status == VI_SUCCESS but passes status >= VI_SUCCESS. */
#define VI_SUCCESS_DEV_NPRESENT                  ((ViStatus)0x3FFF007D)
#define VI_SUCCESS_EVENT_DIS                     ((ViStatus)0x3FFF0003)
#define VI_SUCCESS_EVENT_EN                      ((ViStatus)0x3FFF0002)
#define VI_SUCCESS_MAX_CNT                       ((ViStatus)0x3FFF0006)
#define VI_SUCCESS_NCHAIN                        ((ViStatus)0x3FFF0098)
#define VI_SUCCESS_NESTED_EXCLUSIVE              ((ViStatus)0x3FFF009A)
#define VI_SUCCESS_NESTED_SHARED                 ((ViStatus)0x3FFF0099)
#define VI_SUCCESS_QUEUE_EMPTY                   ((ViStatus)0x3FFF0004)
#define VI_SUCCESS_QUEUE_NEMPTY                  ((ViStatus)0x3FFF0080)
#define VI_SUCCESS_SYNC                          ((ViStatus)0x3FFF009B)
#define VI_SUCCESS_TERM_CHAR                     ((ViStatus)0x3FFF0005)
#define VI_SUCCESS_TRIG_MAPPED                   ((ViStatus)0x3FFF007E)
#define VI_SUSPEND_HNDLR                         (4)
/* viOpen, viLock and viWaitOnEvent take ViUInt32 timeouts. 0 is immediate and 0xFFFFFFFF, the
   largest ViUInt32, is infinite, so every other timeout lies strictly between the two. */
#define VI_TMO_IMMEDIATE                         (0)
#define VI_TMO_INFINITE                          (0xFFFFFFFFU)
/* Trigger identifiers for viMapTrigger's ViInt16 source and destination, whose signedness lets
   VI_TRIG_ALL (-2) and VI_TRIG_SW (-1) fit. TTL0 to TTL7 take 0 to 7, and ECL0 to ECL5 take 8 to
   0xD. STAR_SLOTn is 0xD plus n, so slot 10 is 0x17. STAR_INSTR, PANEL_IN and PANEL_OUT take 0x1A
   to 0x1C, and STAR_VXI0 to STAR_VXI2 take 0x1D to 0x1F, so TTL8 to TTL11 resume at 0x20. */
#define VI_TRIG_ALL                              (-2)
#define VI_TRIG_ECL0                             (8)
#define VI_TRIG_ECL1                             (9)
#define VI_TRIG_ECL2                             (0xA)
#define VI_TRIG_ECL3                             (0xB)
#define VI_TRIG_ECL4                             (0xC)
#define VI_TRIG_ECL5                             (0xD)
#define VI_TRIG_PANEL_IN                         (0x1B)
#define VI_TRIG_PANEL_OUT                        (0x1C)
/* The trigger protocol values are 0, 1, 2, 5, 6 and 7; none of them uses 3 or 4. */
#define VI_TRIG_PROT_DEFAULT                     (0)
#define VI_TRIG_PROT_OFF                         (2)
#define VI_TRIG_PROT_ON                          (1)
#define VI_TRIG_PROT_RESERVE                     (6)
#define VI_TRIG_PROT_SYNC                        (5)
#define VI_TRIG_PROT_UNRESERVE                   (7)
#define VI_TRIG_STAR_INSTR                       (0x1A)
#define VI_TRIG_STAR_SLOT1                       (0xE)
#define VI_TRIG_STAR_SLOT10                      (0x17)
#define VI_TRIG_STAR_SLOT11                      (0x18)
#define VI_TRIG_STAR_SLOT12                      (0x19)
#define VI_TRIG_STAR_SLOT2                       (0xF)
#define VI_TRIG_STAR_SLOT3                       (0x10)
#define VI_TRIG_STAR_SLOT4                       (0x11)
#define VI_TRIG_STAR_SLOT5                       (0x12)
#define VI_TRIG_STAR_SLOT6                       (0x13)
#define VI_TRIG_STAR_SLOT7                       (0x14)
#define VI_TRIG_STAR_SLOT8                       (0x15)
#define VI_TRIG_STAR_SLOT9                       (0x16)
#define VI_TRIG_STAR_VXI0                        (0x1D)
#define VI_TRIG_STAR_VXI1                        (0x1E)
#define VI_TRIG_STAR_VXI2                        (0x1F)
#define VI_TRIG_SW                               (-1)
#define VI_TRIG_TTL0                             (0)
#define VI_TRIG_TTL1                             (1)
#define VI_TRIG_TTL10                            (0x22)
#define VI_TRIG_TTL11                            (0x23)
#define VI_TRIG_TTL2                             (2)
#define VI_TRIG_TTL3                             (3)
#define VI_TRIG_TTL4                             (4)
#define VI_TRIG_TTL5                             (5)
#define VI_TRIG_TTL6                             (6)
#define VI_TRIG_TTL7                             (7)
#define VI_TRIG_TTL8                             (0x20)
#define VI_TRIG_TTL9                             (0x21)
#define VI_UNKNOWN_LA                            (-1)
#define VI_UNKNOWN_LEVEL                         (-1)
#define VI_UNKNOWN_SLOT                          (-1)
/* USB end modes: SHORT is 4 and SHORT_OR_COUNT is 5, which is SHORT with bit 0 added. */
#define VI_USB_END_NONE                          (0)
#define VI_USB_END_SHORT                         (4)
#define VI_USB_END_SHORT_OR_COUNT                (5)
/* Pipe states: ready is 0, stalled is 1 and unknown is -1. */
#define VI_USB_PIPE_READY                        (0)
#define VI_USB_PIPE_STALLED                      (1)
#define VI_USB_PIPE_STATE_UNKNOWN                (-1)
#define VI_USE_OPERS                             (2)
#define VI_UTIL_ASSERT_SYSFAIL                   (2)
#define VI_UTIL_ASSERT_SYSRESET                  (1)
#define VI_UTIL_DEASSERT_SYSFAIL                 (3)
/* VXI device classes, numbered 0 to 4. */
#define VI_VXI_CLASS_EXTENDED                    (1)
#define VI_VXI_CLASS_MEMORY                      (0)
#define VI_VXI_CLASS_MESSAGE                     (2)
#define VI_VXI_CLASS_OTHER                       (4)
#define VI_VXI_CLASS_REGISTER                    (3)
/* Modes for viVxiCommandQuery. Command parts are 0x200 and 0x400, response parts are 2 and 4, and
   the nonzero digit is the width in bytes (2 for 16 bits, 4 for 32). Each combined mode is the sum
   of its parts, so VI_VXI_CMD32_RESP16 is 0x400 + 2 = 0x402. */
#define VI_VXI_CMD16                             (0x200)
#define VI_VXI_CMD16_RESP16                      (0x202)
#define VI_VXI_CMD32                             (0x400)
#define VI_VXI_CMD32_RESP16                      (0x402)
#define VI_VXI_CMD32_RESP32                      (0x404)
#define VI_VXI_RESP16                            (2)
#define VI_VXI_RESP32                            (4)
/* Warning codes share the 0x3FFF prefix with the success codes, so they are positive as well, and
   only the name tells a warning from a success. */
#define VI_WARN_CONFIG_NLOADED                   ((ViStatus)0x3FFF0077)
#define VI_WARN_EXT_FUNC_NIMPL                   ((ViStatus)0x3FFF00A9)
#define VI_WARN_NSUP_ATTR_STATE                  ((ViStatus)0x3FFF0084)
#define VI_WARN_NSUP_BUF                         ((ViStatus)0x3FFF0088)
#define VI_WARN_NULL_OBJECT                      ((ViStatus)0x3FFF0082)
#define VI_WARN_QUEUE_OVERFLOW                   ((ViStatus)0x3FFF000C)
#define VI_WARN_UNKNOWN_STATUS                   ((ViStatus)0x3FFF0085)
/* Widths in bytes, 1, 2, 4 and 8 for 8, 16, 32 and 64 bits, as taken by viMove's srcWidth and
   destWidth. */
#define VI_WIDTH_16                              (2)
#define VI_WIDTH_32                              (4)
#define VI_WIDTH_64                              (8)
#define VI_WIDTH_8                               (1)
#define VI_WRITE_BUF                             (2)
#define VI_WRITE_BUF_DISCARD                     (8)

#ifdef __cplusplus
extern "C" {
#endif

/* Resource manager and objects */
VI_API ViStatus viOpenDefaultRM(ViPSession vi);
/* viFindRsrc takes a session from viOpenDefaultRM as sesn. It returns a find-list handle, the
   number of matches in retCnt and the first match in desc. viFindNext then fills desc from that
   list. The list is a ViObject, so it can be passed to viClose. */
VI_API ViStatus viFindRsrc(ViSession sesn, ViConstString expr, ViPFindList vi, ViPUInt32 retCnt, ViChar desc[]);
VI_API ViStatus viFindNext(ViFindList vi, ViChar desc[]);
/* Both parse calls take the resource-manager session and a resource name, and report the interface
   type (a VI_INTF_* value) and the interface number. The Ex form also fills three caller arrays
   that have no length arguments. */
VI_API ViStatus viParseRsrc(ViSession rmSesn, ViConstRsrc rsrcName, ViPUInt16 intfType, ViPUInt16 intfNum);
VI_API ViStatus viParseRsrcEx(ViSession rmSesn, ViConstRsrc rsrcName, ViPUInt16 intfType, ViPUInt16 intfNum,
                              ViChar rsrcClass[], ViChar expandedUnaliasedName[], ViChar aliasIfExists[]);
/* Opens a resource by name through the session sesn and writes the new session through vi. mode is
   a ViAccessMode such as VI_NO_LOCK or VI_EXCLUSIVE_LOCK, and timeout is a ViUInt32 from
   VI_TMO_IMMEDIATE to VI_TMO_INFINITE. */
VI_API ViStatus viOpen(ViSession sesn, ViConstRsrc name, ViAccessMode mode, ViUInt32 timeout, ViPSession vi);
/* Takes any ViObject, so one call serves sessions, find lists and event objects alike. */
VI_API ViStatus viClose(ViObject vi);
/* The value travels by value in a 64-bit ViAttrState, while viGetAttribute writes through an
   untyped pointer. Set and get are therefore asymmetric, and only a get needs caller storage of
   the attribute's width. */
VI_API ViStatus viSetAttribute(ViObject vi, ViAttr attrName, ViAttrState attrValue);
VI_API ViStatus viGetAttribute(ViObject vi, ViAttr attrName, void *attrValue);
/* Writes the text for status into desc, an array with no length parameter. */
VI_API ViStatus viStatusDesc(ViObject vi, ViStatus status, ViChar desc[]);
/* jobId is the id that viReadAsync, viWriteAsync, viMoveAsync or viMoveAsyncEx returned through a
   ViPJobId. */
VI_API ViStatus viTerminate(ViObject vi, ViUInt16 degree, ViJobId jobId);

/* Locks */
VI_API ViStatus viLock(ViSession vi, ViAccessMode lockType, ViUInt32 timeout, ViConstKeyId requestedKey,
                       ViChar accessKey[]);
/* Undoes a lock from viLock, which takes a lock type (VI_EXCLUSIVE_LOCK or VI_SHARED_LOCK), a
   timeout and an optional requested key, and writes the granted key into accessKey. viUnlock takes
   only the session and no key. */
VI_API ViStatus viUnlock(ViSession vi);

/* Events */
VI_API ViStatus viEnableEvent(ViSession vi, ViEventType eventType, ViUInt16 mechanism, ViEventFilter context);
/* Like viEnableEvent's, the mechanism of these calls is a ViUInt16, so VI_ALL_MECH (0xFFFF) covers
   VI_QUEUE, VI_HNDLR and VI_SUSPEND_HNDLR at once. */
VI_API ViStatus viDisableEvent(ViSession vi, ViEventType eventType, ViUInt16 mechanism);
VI_API ViStatus viDiscardEvents(ViSession vi, ViEventType eventType, ViUInt16 mechanism);
/* Waits up to timeout for inEventType, then reports the type that occurred and an event object.
   That ViEvent is a ViObject, so it can be passed to viClose. */
VI_API ViStatus viWaitOnEvent(ViSession vi, ViEventType inEventType, ViUInt32 timeout, ViPEventType outEventType,
                              ViPEvent outContext);
/* Installing and uninstalling take the same handler and userHandle pair, so the pair names a
   registration. userHandle has the type and name of ViHndlr's last parameter. */
VI_API ViStatus viInstallHandler(ViSession vi, ViEventType eventType, ViHndlr handler, ViAddr userHandle);
VI_API ViStatus viUninstallHandler(ViSession vi, ViEventType eventType, ViHndlr handler, ViAddr userHandle);

/* Message-based I/O */
VI_API ViStatus viRead(ViSession vi, ViPBuf buf, ViUInt32 cnt, ViPUInt32 retCnt);
/* Returns a job id through jobId instead of a byte count; viTerminate takes that id. */
VI_API ViStatus viReadAsync(ViSession vi, ViPBuf buf, ViUInt32 cnt, ViPJobId jobId);
/* Takes a file name where viRead and viWrite take a buffer, and reports the count moved in retCnt. */
VI_API ViStatus viReadToFile(ViSession vi, ViConstString filename, ViUInt32 cnt, ViPUInt32 retCnt);
/* cnt is a ViUInt32, so one call moves at most 4294967295 bytes, and the count actually written
   comes back in retCnt. */
VI_API ViStatus viWrite(ViSession vi, ViConstBuf buf, ViUInt32 cnt, ViPUInt32 retCnt);
VI_API ViStatus viWriteAsync(ViSession vi, ViConstBuf buf, ViUInt32 cnt, ViPJobId jobId);
VI_API ViStatus viWriteFromFile(ViSession vi, ViConstString filename, ViUInt32 cnt, ViPUInt32 retCnt);
/* protocol is a ViUInt16, the width of the VI_TRIG_PROT_* values. */
VI_API ViStatus viAssertTrigger(ViSession vi, ViUInt16 protocol);
/* The status byte comes back widened into a ViUInt16. */
VI_API ViStatus viReadSTB(ViSession vi, ViPUInt16 status);
VI_API ViStatus viClear(ViSession vi);

/* Formatted and buffered I/O */
VI_API ViStatus viSetBuf(ViSession vi, ViUInt16 mask, ViUInt32 size);
VI_API ViStatus viFlush(ViSession vi, ViUInt16 mask);
/* Like viRead and viWrite in shape, these take a count and report the bytes moved through retCnt. */
VI_API ViStatus viBufWrite(ViSession vi, ViConstBuf buf, ViUInt32 cnt, ViPUInt32 retCnt);
VI_API ViStatus viBufRead(ViSession vi, ViPBuf buf, ViUInt32 cnt, ViPUInt32 retCnt);
/* viPrintf takes variadic arguments, and viVPrintf takes the same arguments as a ViVAList.
   viSPrintf writes the formatted text into buf, which has no length parameter, so buf must be
   large enough for the result. */
VI_API ViStatus viPrintf(ViSession vi, ViConstString writeFmt, ...);
VI_API ViStatus viVPrintf(ViSession vi, ViConstString writeFmt, ViVAList params);
VI_API ViStatus viSPrintf(ViSession vi, ViPBuf buf, ViConstString writeFmt, ...);
VI_API ViStatus viVSPrintf(ViSession vi, ViPBuf buf, ViConstString writeFmt, ViVAList parms);
/* viSScanf and viVSScanf parse from a caller buffer instead of the session's input; their V forms
   consume a ViVAList. */
VI_API ViStatus viScanf(ViSession vi, ViConstString readFmt, ...);
VI_API ViStatus viVScanf(ViSession vi, ViConstString readFmt, ViVAList params);
VI_API ViStatus viSScanf(ViSession vi, ViConstBuf buf, ViConstString readFmt, ...);
VI_API ViStatus viVSScanf(ViSession vi, ViConstBuf buf, ViConstString readFmt, ViVAList parms);
/* One call takes both a write format and a read format, and the single argument list serves both
   in order. */
VI_API ViStatus viQueryf(ViSession vi, ViConstString writeFmt, ViConstString readFmt, ...);
VI_API ViStatus viVQueryf(ViSession vi, ViConstString writeFmt, ViConstString readFmt, ViVAList params);

/* Register-based I/O */
VI_API ViStatus viIn8(ViSession vi, ViUInt16 space, ViBusAddress offset, ViPUInt8 val8);
/* Each call reads or writes one value of the suffix width at offset in space. ViBusAddress and
   ViBusAddress64 are the same 64-bit type here, so each plain call and its Ex form have identical
   parameter types. */
VI_API ViStatus viOut8(ViSession vi, ViUInt16 space, ViBusAddress offset, ViUInt8 val8);
VI_API ViStatus viIn16(ViSession vi, ViUInt16 space, ViBusAddress offset, ViPUInt16 val16);
VI_API ViStatus viOut16(ViSession vi, ViUInt16 space, ViBusAddress offset, ViUInt16 val16);
VI_API ViStatus viIn32(ViSession vi, ViUInt16 space, ViBusAddress offset, ViPUInt32 val32);
VI_API ViStatus viOut32(ViSession vi, ViUInt16 space, ViBusAddress offset, ViUInt32 val32);
VI_API ViStatus viIn64(ViSession vi, ViUInt16 space, ViBusAddress offset, ViPUInt64 val64);
VI_API ViStatus viOut64(ViSession vi, ViUInt16 space, ViBusAddress offset, ViUInt64 val64);
VI_API ViStatus viIn8Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViPUInt8 val8);
VI_API ViStatus viOut8Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViUInt8 val8);
VI_API ViStatus viIn16Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViPUInt16 val16);
VI_API ViStatus viOut16Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViUInt16 val16);
VI_API ViStatus viIn32Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViPUInt32 val32);
VI_API ViStatus viOut32Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViUInt32 val32);
VI_API ViStatus viIn64Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViPUInt64 val64);
VI_API ViStatus viOut64Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViUInt64 val64);
/* These copy a block between the bus and a caller array whose element width matches the suffix.
   length is a ViBusSize, 64 bits here. */
VI_API ViStatus viMoveIn8(ViSession vi, ViUInt16 space, ViBusAddress offset, ViBusSize length, ViAUInt8 buf8);
VI_API ViStatus viMoveOut8(ViSession vi, ViUInt16 space, ViBusAddress offset, ViBusSize length, ViAUInt8 buf8);
VI_API ViStatus viMoveIn16(ViSession vi, ViUInt16 space, ViBusAddress offset, ViBusSize length, ViAUInt16 buf16);
VI_API ViStatus viMoveOut16(ViSession vi, ViUInt16 space, ViBusAddress offset, ViBusSize length, ViAUInt16 buf16);
VI_API ViStatus viMoveIn32(ViSession vi, ViUInt16 space, ViBusAddress offset, ViBusSize length, ViAUInt32 buf32);
VI_API ViStatus viMoveOut32(ViSession vi, ViUInt16 space, ViBusAddress offset, ViBusSize length, ViAUInt32 buf32);
VI_API ViStatus viMoveIn64(ViSession vi, ViUInt16 space, ViBusAddress offset, ViBusSize length, ViAUInt64 buf64);
VI_API ViStatus viMoveOut64(ViSession vi, ViUInt16 space, ViBusAddress offset, ViBusSize length, ViAUInt64 buf64);
VI_API ViStatus viMoveIn8Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViBusSize length, ViAUInt8 buf8);
VI_API ViStatus viMoveOut8Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViBusSize length, ViAUInt8 buf8);
VI_API ViStatus viMoveIn16Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViBusSize length, ViAUInt16 buf16);
VI_API ViStatus viMoveOut16Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViBusSize length,
                              ViAUInt16 buf16);
VI_API ViStatus viMoveIn32Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViBusSize length, ViAUInt32 buf32);
VI_API ViStatus viMoveOut32Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViBusSize length,
                              ViAUInt32 buf32);
VI_API ViStatus viMoveIn64Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViBusSize length, ViAUInt64 buf64);
VI_API ViStatus viMoveOut64Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViBusSize length,
                              ViAUInt64 buf64);
/* Copies between two spaces, each with its own width (a VI_WIDTH_* value of 1 to 8 bytes). The
   async forms return a job id for viTerminate instead of waiting. */
VI_API ViStatus viMove(ViSession vi, ViUInt16 srcSpace, ViBusAddress srcOffset, ViUInt16 srcWidth, ViUInt16 destSpace,
                       ViBusAddress destOffset, ViUInt16 destWidth, ViBusSize srcLength);
VI_API ViStatus viMoveAsync(ViSession vi, ViUInt16 srcSpace, ViBusAddress srcOffset, ViUInt16 srcWidth,
                            ViUInt16 destSpace, ViBusAddress destOffset, ViUInt16 destWidth, ViBusSize srcLength,
                            ViPJobId jobId);
VI_API ViStatus viMoveEx(ViSession vi, ViUInt16 srcSpace, ViBusAddress64 srcOffset, ViUInt16 srcWidth,
                         ViUInt16 destSpace, ViBusAddress64 destOffset, ViUInt16 destWidth, ViBusSize srcLength);
VI_API ViStatus viMoveAsyncEx(ViSession vi, ViUInt16 srcSpace, ViBusAddress64 srcOffset, ViUInt16 srcWidth,
                              ViUInt16 destSpace, ViBusAddress64 destOffset, ViUInt16 destWidth, ViBusSize srcLength,
                              ViPJobId jobId);
/* Writes a mapped address through address, which viPeek and viPoke then use. viUnmapAddress takes
   only the session, so the mapping it undoes is the one that session holds. */
VI_API ViStatus viMapAddress(ViSession vi, ViUInt16 mapSpace, ViBusAddress mapOffset, ViBusSize mapSize,
                             ViBoolean access, ViAddr suggested, ViPAddr address);
VI_API ViStatus viMapAddressEx(ViSession vi, ViUInt16 mapSpace, ViBusAddress64 mapOffset, ViBusSize mapSize,
                               ViBoolean access, ViAddr suggested, ViPAddr address);
VI_API ViStatus viUnmapAddress(ViSession vi);
/* viPeek and viPoke return void, so they cannot report errors through a return value; only
   viMapAddress and viUnmapAddress around them return a ViStatus. */
VI_API void viPeek8(ViSession vi, ViAddr address, ViPUInt8 val8);
VI_API void viPoke8(ViSession vi, ViAddr address, ViUInt8 val8);
VI_API void viPeek16(ViSession vi, ViAddr address, ViPUInt16 val16);
VI_API void viPoke16(ViSession vi, ViAddr address, ViUInt16 val16);
VI_API void viPeek32(ViSession vi, ViAddr address, ViPUInt32 val32);
VI_API void viPoke32(ViSession vi, ViAddr address, ViUInt32 val32);
VI_API void viPeek64(ViSession vi, ViAddr address, ViPUInt64 val64);
VI_API void viPoke64(ViSession vi, ViAddr address, ViUInt64 val64);
/* viMemAlloc writes the offset of a size-byte block, and viMemFree takes that offset back. The Ex
   forms use ViBusAddress64, the same type here. */
VI_API ViStatus viMemAlloc(ViSession vi, ViBusSize size, ViPBusAddress offset);
VI_API ViStatus viMemAllocEx(ViSession vi, ViBusSize size, ViPBusAddress64 offset);
VI_API ViStatus viMemFree(ViSession vi, ViBusAddress offset);
VI_API ViStatus viMemFreeEx(ViSession vi, ViBusAddress64 offset);

/* Interface-specific operations */
VI_API ViStatus viGpibControlREN(ViSession vi, ViUInt16 mode);
/* viGpibControlREN takes a VI_GPIB_REN_* mode and this call takes a VI_GPIB_ATN_* mode, both as
   ViUInt16. */
VI_API ViStatus viGpibControlATN(ViSession vi, ViUInt16 mode);
VI_API ViStatus viGpibSendIFC(ViSession vi);
/* Sends cnt command bytes and reports the count sent in retCnt. */
VI_API ViStatus viGpibCommand(ViSession vi, ViConstBuf cmd, ViUInt32 cnt, ViPUInt32 retCnt);
/* secAddr is a ViUInt16, and VI_NO_SEC_ADDR is its all-ones value. */
VI_API ViStatus viGpibPassControl(ViSession vi, ViUInt16 primAddr, ViUInt16 secAddr);
/* mode is a VI_VXI_* value, and response is a ViUInt32, wide enough for a 32-bit response part. */
VI_API ViStatus viVxiCommandQuery(ViSession vi, ViUInt16 mode, ViUInt32 cmd, ViPUInt32 response);
/* line is one of the VI_UTIL_* values, 1 to 3. */
VI_API ViStatus viAssertUtilSignal(ViSession vi, ViUInt16 line);
/* mode is signed so that VI_ASSERT_SIGNAL (-1) fits alongside the line numbers 1 to 7. */
VI_API ViStatus viAssertIntrSignal(ViSession vi, ViInt16 mode, ViUInt32 statusID);
/* trigSrc and trigDest are signed so that VI_TRIG_SW and VI_TRIG_ALL fit. viUnmapTrigger takes the
   same pair without a mode. */
VI_API ViStatus viMapTrigger(ViSession vi, ViInt16 trigSrc, ViInt16 trigDest, ViUInt16 mode);
VI_API ViStatus viUnmapTrigger(ViSession vi, ViInt16 trigSrc, ViInt16 trigDest);
VI_API ViStatus viVxiServantResponse(ViSession vi, ViInt16 mode, ViUInt32 resp);
/* bmRequestType and bRequest are signed ViInt16 here, while wValue, wIndex and wLength are
   ViUInt16. viUsbControlIn reports the bytes received through retCnt. */
VI_API ViStatus viUsbControlOut(ViSession vi, ViInt16 bmRequestType, ViInt16 bRequest, ViUInt16 wValue,
                                ViUInt16 wIndex, ViUInt16 wLength, ViConstBuf buf);
VI_API ViStatus viUsbControlIn(ViSession vi, ViInt16 bmRequestType, ViInt16 bRequest, ViUInt16 wValue,
                               ViUInt16 wIndex, ViUInt16 wLength, ViPBuf buf, ViPUInt16 retCnt);
/* Takes cnt and two parallel arrays of trigger buses and trigger lines, and writes an index
   through failureIndex. */
VI_API ViStatus viPxiReserveTriggers(ViSession vi, ViInt16 cnt, ViAInt16 trigBuses, ViAInt16 trigLines,
                                     ViPInt16 failureIndex);

#ifdef __cplusplus
}
#endif

#endif
