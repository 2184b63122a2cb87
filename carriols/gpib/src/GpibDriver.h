// The GPIB driver library, bound by name at first use (QV4882 preferred, the
// legacy QV488 otherwise). Every wrapper carries the driver function's own
// name and parameters; without a driver each answers the error status 0x8000
// with error 0 (EDVR), and ibdev/ibexpert/ibfindA/ibfindW answer -1.
#pragma once

namespace gpibdrv {

// Status bits and errors of the driver.
enum : int {
    ERR = 0x8000, TIMO = 0x4000, END = 0x2000, SRQI = 0x1000, RQS = 0x0800, CMPL = 0x0100,
    CIC = 0x0020, ATN = 0x0010, TACS = 0x0008, LACS = 0x0004, DTAS = 0x0002, DCAS = 0x0001,
};

using NotifyCallback = int (*)(int ud, int ibsta, int iberr, long ibcntl, void* ref);

// Last status, error and count of any thread (the carriol reads the
// per-thread values instead); g_CompatMode 2 = QV4882, 1 = QV488, 0 = none.
extern int ibsta, iberr, ibcnt;
extern long ibcntl;
extern int g_CompatMode;

void* LoadFunction(const char* name);
// Drops this image's reference on the driver bundle (the image is unloading).
void ReleaseDriver();
bool qv4882_IsDriverPresent();

int Ibsta();
int Iberr();
int Ibcnt();
int ThreadIbsta();
int ThreadIberr();
int ThreadIbcnt();

int ibask(int ud, int option, int* value);
int ibcac(int ud, int v);
int ibclr(int ud);
int ibcmd(int ud, const void* buf, long count);
int ibconfig(int ud, int option, int value);
int ibdev(int board, int pad, int sad, int tmo, int eot, int eos);
int ibexpert(int ud, int option, void* in, void* out);
int ibfindA(const char* name);
int ibgts(int ud, int v);
int iblck(int ud, int v, unsigned timeout, void* reserved);
int iblines(int ud, short* lines);
int ibln(int ud, int pad, int sad, short* listen);
int ibloc(int ud);
int ibnotify(int ud, int mask, NotifyCallback callback, void* ref);
int ibonl(int ud, int v);
int ibrd(int ud, void* buf, long count);
int ibrda(int ud, void* buf, long count);
int ibrsp(int ud, char* spr);
int ibsic(int ud);
int ibstop(int ud);
int ibtrg(int ud);
int ibwait(int ud, int mask);
int ibwrt(int ud, const void* buf, long count);
int ibwrta(int ud, const void* buf, long count);
void FindLstn(int board, const short* list, short* results, int limit);
void AllSpoll(int board, const short* list, short* results);

// Offered for completeness; the carriol does not call these. Addresses of
// the multi-device routines are primary | (0x60 + secondary) << 8, lists
// end with 0xFFFF.
int ibcmda(int ud, const void* buf, long count);
int ibfindW(const wchar_t* name);
int ibpct(int ud);
int ibppc(int ud, int v);
int ibrdfA(int ud, const char* path);
int ibrdfW(int ud, const wchar_t* path);
int ibrpp(int ud, char* ppr);
int ibwrtfA(int ud, const char* path);
int ibwrtfW(int ud, const wchar_t* path);
void DevClear(int board, short addr);
void DevClearList(int board, const short* list);
void EnableLocal(int board, const short* list);
void EnableRemote(int board, const short* list);
void FindRQS(int board, const short* list, short* status);
void PPoll(int board, short* result);
void PPollConfig(int board, short addr, int line, int sense);
void PPollUnconfig(int board, const short* list);
void PassControl(int board, short addr);
void RcvRespMsg(int board, void* buf, long count, int termination);
void ReadStatusByte(int board, short addr, short* result);
void Receive(int board, short addr, void* buf, long count, int termination);
void ReceiveSetup(int board, short addr);
void ResetSys(int board, const short* list);
void Send(int board, short addr, const void* buf, long count, int eotMode);
void SendCmds(int board, const void* cmds, long count);
void SendDataBytes(int board, const void* buf, long count, int eotMode);
void SendIFC(int board);
void SendLLO(int board);
void SendList(int board, const short* list, const void* buf, long count, int eotMode);
void SendSetup(int board, const short* list);
void SetRWLS(int board, const short* list);
void TestSRQ(int board, short* result);
void TestSys(int board, const short* list, short* results);
void Trigger(int board, short addr);
void TriggerList(int board, const short* list);
void WaitSRQ(int board, short* result);

}  // namespace gpibdrv
