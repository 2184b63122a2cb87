/*
 * Sets up and tears down this process's serial carriol state, and keeps the list of port
 * resources, each shared by the sessions opened on one board. InitializeProcess attaches shared
 * state, registers the two session classes, then allocates the connection list and the OS layer.
 * DestroyProcess frees both but leaves the resources open. AddSession and RemoveSession keep a
 * resource alive while it holds at least one session handle, and touch the session vectors only
 * under g.rsrcSem.
 */
#include "SerialCarriol.h"

#include "SerialGlobalOS.h"
#include "SerialGlobals.h"
#include "SerialIni.h"
#include "SerialInstrSesn.h"
#include "SerialRsrcMgr.h"

#include <qv/carriols/framework/CarriolImage.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace nSerialLink {

namespace {

// Null until InitializeProcess allocates it; Connections() dereferences it unchecked, so it must
// not be called before that or after DestroyProcess.
CConnectionList* s_connections = nullptr;

}  // namespace

CConnectionList& Connections() { return *s_connections; }

ViStatus CCarriol::InitializeProcess(visaLibHandle) {
    ViStatus st = AttachSharedState();
    if (st < VI_SUCCESS) return st;
    if ((st = CResourceManager::RegisterClass()) < VI_SUCCESS) return st;
    if ((st = CSerialInstrSesn::RegisterClass()) < VI_SUCCESS) return st;
    try {
        s_connections = new CConnectionList;
        g.os = new CSerialGlobalOS;
    } catch (const std::bad_alloc&) {
        // Frees whichever of the two objects was allocated before the failure.
        DestroyProcess();
        return VI_ERROR_ALLOC;
    }
    // The OS layer reports a construction failure through InitStatus rather than by throwing, and
    // a negative status becomes the result.
    return g.os->InitStatus() < VI_SUCCESS ? g.os->InitStatus() : VI_SUCCESS;
}

void CCarriol::DestroyProcess() {
    // The ports stay as they are: the resources are neither closed nor
    // destroyed here.
    if (s_connections) s_connections->Abandon();
    delete s_connections;
    s_connections = nullptr;
    delete g.os;
    g.os = nullptr;
}

CSerialInstrRsrc* CConnectionList::AddSession(ViUInt16 key, ViSession vi, ViUInt16* isNew) {
    // Resources are matched by board key, so a second session on the same board joins the existing
    // resource.
    for (CSerialInstrRsrc* r : m_rsrcs) {
        if (r->key == key) {
            tSemLock lock(g.rsrcSem);
            r->sessions.push_back(vi);
            *isNew = 0;
            return r;
        }
    }
    ViStatus st = VI_SUCCESS;
    // The constructor reports failure through st; returning then lets the unique_ptr free the
    // object.
    auto r = std::make_unique<CSerialInstrRsrc>(key, st);
    if (st < VI_SUCCESS) return nullptr;
    // Pushed while the unique_ptr still owns it, so a throwing push_back cannot leak; release then
    // hands ownership to m_rsrcs.
    m_rsrcs.push_back(r.get());
    tSemLock lock(g.rsrcSem);
    r->sessions.push_back(vi);
    *isNew = 1;
    return r.release();
}

ViUInt16 CConnectionList::RemoveSession(CSerialInstrRsrc* rsrc, ViSession vi, ViStatus* status, ViUInt16* wasLast) {
    *status = VI_SUCCESS;
    auto it = std::find(m_rsrcs.begin(), m_rsrcs.end(), rsrc);
    if (it == m_rsrcs.end()) {
        *status = VI_ERROR_RSRC_NFOUND;
        return 0;
    }
    bool empty;
    {
        tSemLock lock(g.rsrcSem);
        auto s = std::find(rsrc->sessions.begin(), rsrc->sessions.end(), vi);
        if (s == rsrc->sessions.end()) {
            *status = VI_ERROR_RSRC_NFOUND;
            return 0;
        }
        rsrc->sessions.erase(s);
        empty = rsrc->sessions.empty();
    }
    *wasLast = empty ? 1 : 0;
    // Only the last session's removal frees the resource: with two sessions, the first call gives
    // wasLast 0, the second gives 1 and deletes it.
    if (empty) {
        m_rsrcs.erase(it);
        // A failed Cleanup still deletes the resource; the return stays 1 and only status reports
        // the failure.
        if (rsrc->Cleanup() < VI_SUCCESS) *status = VI_ERROR_CLOSING_FAILED;
        delete rsrc;
    }
    return 1;
}

void CConnectionList::Abandon() { m_rsrcs.clear(); }

}  // namespace nSerialLink

QV_CARRIOL_IMAGE(&nSerialLink::CCarriol::InitializeProcess, &nSerialLink::CCarriol::DestroyProcess)
