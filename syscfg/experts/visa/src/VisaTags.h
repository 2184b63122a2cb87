// Property tags, result codes and VISA values of the VISA expert.
#pragma once

#include <qv/syscfg/ComTypes.h>
#include <visa.h>

#ifndef VI_ATTR_DEV_IS_REGISTERED
#define VI_ATTR_DEV_IS_REGISTERED (0x3FFF0200UL)
#endif

namespace visaexpert {

// Framework tags this expert writes or reads (types in comments).
enum : unsigned {
    ztSysAttrTag_ItemIsDevice = 0x1001000,          // b
    ztSysAttrTag_ConnectsToBusType = 0x1002000,     // u
    ztSysAttrTag_VendorNumber = 0x1003000,          // u
    ztSysAttrTag_VendorName = 0x1004000,            // s
    ztSysAttrTag_ModelNumber = 0x1005000,           // u
    ztSysAttrTag_ModelName = 0x1006000,             // s
    ztSysAttrTag_SerialNumber = 0x1007000,          // s
    ztSysAttrTag_IsMakerProduct = 0x1008000,        // b
    ztSysAttrTag_SimulatedVirtual = 0x1009000,      // b
    ztSysAttrTag_ConnectsToLinkName = 0x100a000,    // s
    ztSysAttrTag_SlotNumber = 0x100b000,            // i
    ztSysAttrTag_ChassisNumber = 0x100c000,         // i
    ztSysAttrTag_PxiBusNumber = 0x1018000,          // u
    ztSysAttrTag_PxiDeviceNumber = 0x1019000,       // u
    ztSysAttrTag_PxiFunctionNumber = 0x101a000,     // u
    ztSysAttrTag_UsbInterfaceNumber = 0x101b000,    // u
    ztSysAttrTag_IsPresent = 0x1024000,             // i
    ztSysAttrTag_TcpPrimaryHostname = 0x1025000,    // s
    ztSysAttrTag_ChassisBusType = 0x1026000,        // u
    ztSysAttrTag_ChassisName = 0x1027000,           // s
    ztSysAttrTag_IsChassis = 0x1028000,             // b
    ztSysAttrTag_TcpNumberOfAddresses = 0x102b000,  // i
    ztSysAttrTag_TcpAddrIP0 = 0x102c000,            // s
    ztSysAttrTag_FirmwareRevision = 0x102f000,      // s
    ztSysAttrTag_PxiActualLinkWidth = 0x1030000,    // i
    ztSysAttrTag_PxiMaxLinkWidth = 0x1031000,       // i
    kTag1033 = 0x1033000,                           // s
    kTag1034 = 0x1034000,                           // b
    ztSysAttrTag_GpibPrimaryAddress = 0x1035000,    // i
    ztSysAttrTag_GpibSecondaryAddress = 0x1036000,  // i
    ztSysAttrTag_HasItemClasses = 0x1038000,        // b
    ztSysAttrTag_NumberOfItemClasses = 0x1039000,   // i
    ztSysAttrTag_ItemClass0 = 0x103a000,            // u
    kTag103b = 0x103b000,                           // i
    kTag1048 = 0x1048000,                           // i
    ztSysAttrTag_SerialPortBinding = 0x1049000,     // s
    kTag1054 = 0x1054000,                           // b
    ztSysAttrTag_CanDelete = 0x1072000,             // b
    kTag1075 = 0x1075000,                           // s
    kTag1079 = 0x1079000,                           // i
    kTag107a = 0x107a000,                           // u
    ztSysAttrTag_ModelNameNumber = 0x10a1000,       // u

    qvvisaTag_SerialPortDescription = 0x4001000,  // s
    qvvisaTag_SerialBaud = 0x4002000,             // u
    qvvisaTag_SerialDataBits = 0x4003000,         // u
    qvvisaTag_SerialParity = 0x4004000,           // u
    qvvisaTag_SerialStopBits = 0x4005000,         // u
    qvvisaTag_SerialFlowCtrl = 0x4006000,         // u
    qvvisaTag_Usb4882Compliant = 0x4007000,       // b
    qvvisaTag_TcpLanDeviceName = 0x4008000,       // s
    qvvisaTag_TcpSocketPort = 0x4009000,          // u
    qvvisaTag_IsStatic = 0x400a000,               // b
    qvvisaTag_PxiIsRegistered = 0x400b000,        // b
};

// Kinds of change notifications (ztSysNotifyEventType).
enum : std::int32_t { ztSysNotifyEvent_ItemsAdded = 1, ztSysNotifyEvent_ItemsRemoved = 2, ztSysNotifyEvent_ItemsChanged = 3 };

// Bus-type codes.
enum : unsigned { kBusNone = 0, kBusPxi = 1, kBusUsb = 2, kBusGpib = 3, kBusVxi = 4, kBusSerial = 5, kBusTcpip = 6 };

// Results besides the framework's common ones.
constexpr HRESULT kE_InvalidAlias = static_cast<HRESULT>(0x8004037aU);
constexpr HRESULT kE_InUse = static_cast<HRESULT>(0x8004037bU);
constexpr HRESULT kE_InvalidValue = static_cast<HRESULT>(0x8004037fU);
constexpr HRESULT kE_InvalidCombination = static_cast<HRESULT>(0x80040380U);
constexpr HRESULT kE_CannotDelete = static_cast<HRESULT>(0x8004038fU);
constexpr HRESULT kE_AccessDenied = static_cast<HRESULT>(0x80070005U);

// Attributes of this VISA library without a published name.
constexpr ViAttr kAttrSessionAlias = 0x3FFF018E;  // text
constexpr ViAttr kAttrFindMode = 0x3FFF0190;      // 16-bit, resource manager

// Resource classes from the text after the last ":".
enum tResourceType : unsigned {
    kClassNone = 0,
    kClassInstr = 1,
    kClassBackplane = 2,
    kClassMemacc = 4,
    kClassIntfc = 8,
    kClassServant = 16,
    kClassSocket = 32,
    kClassRaw = 64,
};
constexpr unsigned kListedClasses = 0x63;  // INSTR, BACKPLANE, SOCKET, RAW

// The system's own maker, one identifier per bus.
constexpr unsigned kMakerPciVendorId = 0x7C51;
constexpr unsigned kMakerUsbVendorId = 0x7C51;
constexpr unsigned kMakerVxiManufacturerId = 0xF51;

}  // namespace visaexpert
