// Control side of the GPIB driver library double (QV4882.so, and QV488.so,
// the legacy variant without Ibsta/Iberr/Ibcnt and with ibeos). The double
// simulates the boards and the devices on them; tests reach these functions
// with dlsym on the same image the carriol loaded.
//
// Boards 0 and 1 are present, the board is controller-in-charge and system
// controller at primary address 0, with no listeners until added. A process
// started with QV_GPIBSIM_LISTENERS="0:5,0:9:3" (board:primary[:secondary])
// starts with those listeners. A device answers a write that matches one of
// its scripts with the scripted reply, "*IDN?" with "QV,GPIBSIM,<pad>,1.0\n",
// and anything else by echoing it back.
#pragma once

#include <stdint.h>

extern "C" {
// Forgets every device, script, injection and notification.
void gpibsim_reset(void);
// A listener at board/primary/secondary (-1: none).
void gpibsim_addListener(int board, int pad, int sad);
void gpibsim_script(int board, int pad, int sad, const char* request, const char* reply);
// The device asserts SRQ; its serial-poll byte becomes stb | 0x40.
void gpibsim_assertSrq(int board, int pad, int sad, uint8_t stb);
// SRQ stays asserted by a device nobody polls: RQS notices report error 16
// until AllSpoll polls the device.
void gpibsim_stuckSrq(int board, int pad, int sad);
// Number of times AllSpoll polled that device.
int gpibsim_allSpollCount(int board, int pad, int sad);
// The next `times` calls of `function` fail with `iberr`, the count set to
// `count` (the operating-system code when iberr is 0).
void gpibsim_injectError(const char* function, int iberr, long count, int times);
// From now on ibrd reports this many bytes more than it delivered.
void gpibsim_inflateReadCount(long extra);
// Bytes sent with ibcmd on the board since the last call (copied, at most size).
int gpibsim_takeCommands(int board, uint8_t* buffer, int size);
// Bus state of the board as INTFC events would see it.
void gpibsim_setBoardState(int board, int talker, int listener, int cic);
int gpibsim_renAsserted(int board);
// Calls of the legacy ibeos (0 in the full variant).
int gpibsim_ibeosCalls(void);
// ibrda and ibwrta carry out the transfer before they return, reporting CMPL.
void gpibsim_completeAsyncAtOnce(int on);
// Calls of the driver function `function` since the last reset.
int gpibsim_calls(const char* function);
// Board present flags reported by ibexpert option 10.
void gpibsim_setBoardPresent(int board, int present);
}
