// NDR helpers the stubs call: conformant arrays, the wide-text struct,
// client context handles, and conversion of a reply to this host's
// representation. Alignment counts from the start of the stub data; every
// read is checked against the end of the reply.
#include <new>

#include "runtime.h"

using namespace qvrpc;

namespace {


// Rounds n up to a multiple of a, which must be nonzero: alignUp(5, 4) gives 8 and alignUp(8, 4)
// stays 8.
size_t alignUp(size_t n, size_t a) { return (n + a - 1) / a * a; }

// Moves the position to alignment `a` and reserves n bytes there.
unsigned char* take(PMIDL_STUB_MESSAGE sm, size_t a, size_t n) {
    if (!sm->Buffer || !sm->BufferStart) fail(Cond::BadStubData);
    // Alignment is taken on the offset from BufferStart, not on the raw address, so padding
    // follows the stub data's own origin.
    size_t at = alignUp(size_t(sm->Buffer - sm->BufferStart), a);
    size_t size = size_t(sm->BufferEnd - sm->BufferStart);
    // Written as two tests so that at + n cannot overflow; a request ending exactly at BufferEnd
    // is allowed.
    if (at > size || n > size - at) fail(Cond::BadStubData);
    // Buffer moves past the reserved bytes, so successive calls lay fields out in order; padding
    // bytes are skipped, not zeroed.
    sm->Buffer = sm->BufferStart + at + n;
    return sm->BufferStart + at;
}

// memcpy reads four bytes in host order without needing p to be aligned.
uint32_t get32(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
void put32(unsigned char* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Reverses n bytes, turning a field of width n from big-endian to little-endian or back; a width
// of 1 is left unchanged.
void swapInPlace(unsigned char* p, size_t n) {
    for (size_t i = 0; i < n / 2; ++i) std::swap(p[i], p[n - 1 - i]);
}

// The format string's first byte is the element width; only 1, 2, 4 or 8 are accepted, and any
// other value or a null format fails.
unsigned elemSize(PFORMAT_STRING fmt) {
    if (!fmt || (fmt[0] != 1 && fmt[0] != 2 && fmt[0] != 4 && fmt[0] != 8)) fail(Cond::BadStubData);
    return fmt[0];
}

// Counts UTF-16 code units for count wide characters: values above 0xFFFF need a surrogate pair,
// so "a" followed by U+1F600 gives 3.
size_t utf16Units(const wchar_t* s, uint32_t count) {
    size_t n = 0;
    for (uint32_t i = 0; i < count; ++i) n += uint32_t(s[i]) > 0xFFFF ? 2 : 1;
    return n;
}

// The reply's UUID part of a context handle is nil: the server closed it.
bool nilContext(const unsigned char* wire) {
    // Bytes 0 to 3 hold the attributes word and are ignored; only the 16 UUID bytes decide.
    for (int i = 4; i < 20; ++i)
        if (wire[i]) return false;
    return true;
}

// Client-side context handle: the 20 wire bytes last received from the server and the binding it
// was created on, on which it holds a reference.
struct CContext {
    unsigned char wire[20];
    Binding* binding;
};

}  // namespace

extern "C" {

// Adds the array's wire size to BufferLength: pad to 4, a 4-byte count, pad to the element width,
// then MaxCount elements. With BufferLength 6, width 8 and MaxCount 3: 8 + 4 = 12, aligned to 16,
// plus 24 gives 40.
RPC_STATUS qvrpc_array_buffer_size(PMIDL_STUB_MESSAGE sm, PFORMAT_STRING fmt) {
    return guarded([&] {
        unsigned e = elemSize(fmt);
        size_t n = alignUp(alignUp(sm->BufferLength, 4) + 4, e) + size_t(sm->MaxCount) * e;
        // Sizes beyond 32 bits fail instead of wrapping in the uint32_t field.
        if (n > 0xFFFFFFFFu) fail(Cond::BadStubData);
        sm->BufferLength = uint32_t(n);
    });
}

RPC_STATUS qvrpc_array_marshall(PMIDL_STUB_MESSAGE sm, const unsigned char* mem, PFORMAT_STRING fmt) {
    return guarded([&] {
        unsigned e = elemSize(fmt);
        // A null array is accepted only when there are no elements to copy.
        if (!mem && sm->MaxCount) fail(Cond::BadStubData);
        // Writes MaxCount as the conformance count, then the elements raw in host order, matching
        // the layout qvrpc_array_buffer_size counts.
        put32(take(sm, 4, 4), sm->MaxCount);
        unsigned char* p = take(sm, e, size_t(sm->MaxCount) * e);
        if (sm->MaxCount) std::memcpy(p, mem, size_t(sm->MaxCount) * e);
    });
}

// Copies the reply's elements into the caller's array; a count above the
// capacity in MaxCount is refused rather than written past the array.
RPC_STATUS qvrpc_array_unmarshall(PMIDL_STUB_MESSAGE sm, unsigned char** mem, PFORMAT_STRING fmt,
                                  unsigned char mustAlloc) {
    return guarded([&] {
        unsigned e = elemSize(fmt);
        uint32_t count = get32(take(sm, 4, 4));
        if (count > sm->MaxCount && !mustAlloc) fail(Cond::BadStubData);
        // take checks that all count elements lie inside the reply before anything is allocated or
        // copied.
        const unsigned char* src = take(sm, e, size_t(count) * e);
        if (!*mem) {
            if (!mustAlloc || !sm->StubDesc->pfnAllocate) fail(Cond::BadStubData);
            *mem = static_cast<unsigned char*>(sm->StubDesc->pfnAllocate(size_t(count) * e + 1));
            if (!*mem) fail(Cond::NoMemory);
        }
        if (count) std::memcpy(*mem, src, size_t(count) * e);
        // MaxCount is left holding the received count so the caller learns how many elements
        // arrived.
        sm->MaxCount = count;
    });
}

// Text struct {u32 count; unique pointer}, then {u32 max_count; UTF-16}.
RPC_STATUS qvrpc_text_buffer_size(PMIDL_STUB_MESSAGE sm, const unsigned char* mem) {
    return guarded([&] {
        auto* t = reinterpret_cast<const QvRpcText*>(mem);
        // The fixed part is 8 bytes at 4-byte alignment: the count and the pointer's referent id.
        size_t n = alignUp(sm->BufferLength, 4) + 8;
        // Non-null text adds a 4-byte max count and 2 bytes per UTF-16 unit, so "hi" adds 4 + 4 =
        // 8; the units need no extra padding after a 4-aligned count.
        if (t->text) n += 4 + 2 * utf16Units(t->text, t->count);
        if (n > 0xFFFFFFFFu) fail(Cond::BadStubData);
        sm->BufferLength = uint32_t(n);
    });
}

RPC_STATUS qvrpc_text_marshall(PMIDL_STUB_MESSAGE sm, const unsigned char* mem) {
    return guarded([&] {
        auto* t = reinterpret_cast<const QvRpcText*>(mem);
        // The wire count is in UTF-16 units, not wide characters, so both count fields match the
        // encoded length.
        uint32_t units = t->text ? uint32_t(utf16Units(t->text, t->count)) : 0;
        unsigned char* p = take(sm, 4, 8);
        put32(p, units);
        // Any nonzero id marks the pointer as present; qvrpc_text_unmarshall only tests it against
        // zero.
        put32(p + 4, t->text ? 0x00020000 : 0);  // referent id
        if (!t->text) return;
        put32(take(sm, 4, 4), units);
        unsigned char* q = take(sm, 2, size_t(units) * 2);
        // Units are emitted little-endian byte by byte, whatever the host order.
        for (uint32_t i = 0; i < t->count; ++i) {
            uint32_t c = uint32_t(t->text[i]);
            auto unit = [&](uint32_t u) {
                *q++ = uint8_t(u);
                *q++ = uint8_t(u >> 8);
            };
            // U+1F600 minus 0x10000 is 0xF600, which gives the pair 0xD83D and 0xDE00.
            if (c > 0xFFFF) {
                c -= 0x10000;
                unit(0xD800 | (c >> 10));
                unit(0xDC00 | (c & 0x3FF));
            } else {
                unit(c);
            }
        }
    });
}

// Decodes into wide characters allocated through the stub's allocator;
// count becomes the number of wide characters, the text stays terminated.
RPC_STATUS qvrpc_text_unmarshall(PMIDL_STUB_MESSAGE sm, unsigned char* mem) {
    return guarded([&] {
        auto* t = reinterpret_cast<QvRpcText*>(mem);
        const unsigned char* p = take(sm, 4, 8);
        uint32_t count = get32(p), ref = get32(p + 4);
        // The output is cleared first, so a null pointer on the wire, or a failure before the end,
        // leaves count 0 and a null text.
        t->count = 0;
        t->text = nullptr;
        if (!ref) return;
        // The max count must equal the first count; any mismatch is refused.
        if (get32(take(sm, 4, 4)) != count) fail(Cond::BadStubData);
        const unsigned char* q = take(sm, 2, size_t(count) * 2);
        if (!sm->StubDesc->pfnAllocate) fail(Cond::BadStubData);
        // count + 1 wide characters are enough because each unit yields at most one character and
        // each joined pair yields one for two.
        auto* w = static_cast<wchar_t*>(sm->StubDesc->pfnAllocate((size_t(count) + 1) * sizeof(wchar_t)));
        if (!w) fail(Cond::NoMemory);
        uint32_t n = 0;
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t u = uint32_t(q[2 * i] | q[2 * i + 1] << 8);
            // A high surrogate is joined only when the next unit is a low surrogate; otherwise it
            // is kept as a character of its own. The pair 0xD83D, 0xDE00 gives 0x10000 + (0x3D <<
            // 10) + 0x200 = 0x1F600.
            if (u >= 0xD800 && u < 0xDC00 && i + 1 < count) {
                uint32_t v = uint32_t(q[2 * i + 2] | q[2 * i + 3] << 8);
                if (v >= 0xDC00 && v < 0xE000) {
                    u = 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00);
                    ++i;
                }
            }
            w[n++] = wchar_t(u);
        }
        w[n] = 0;
        t->count = n;
        t->text = w;
    });
}

RPC_STATUS qvrpc_context_marshall(PMIDL_STUB_MESSAGE sm, NDR_CCONTEXT ctx, int check) {
    return guarded([&] {
        // With check set a null handle is refused; without it a null handle goes out as 20 zero
        // bytes.
        if (!ctx && check) throw Failure{RPC_X_SS_IN_NULL_CONTEXT};
        unsigned char* p = take(sm, 4, 20);
        if (ctx)
            std::memcpy(p, static_cast<CContext*>(ctx)->wire, 20);
        else
            std::memset(p, 0, 20);
    });
}

RPC_STATUS qvrpc_context_unmarshall(PMIDL_STUB_MESSAGE sm, NDR_CCONTEXT* ctx, RPC_BINDING_HANDLE h) {
    return guarded([&] {
        const unsigned char* p = take(sm, 4, 20);
        auto* rec = static_cast<CContext*>(*ctx);
        // A nil UUID means the server closed the handle, so the record and its binding reference
        // are dropped and *ctx becomes null.
        if (nilContext(p)) {
            qvrpc_context_free(ctx);
            return;
        }
        // On the first reply for this handle a new record is made, and it takes a reference on the
        // binding, which must carry kBindingMagic.
        if (!rec) {
            auto* b = static_cast<Binding*>(h);
            if (!b || b->magic != kBindingMagic) fail(Cond::BadHandle);
            rec = new CContext{};
            b->addRef();
            rec->binding = b;
            *ctx = rec;
        }
        // Each reply's bytes replace the stored ones, so the next marshall sends what the server
        // last returned.
        std::memcpy(rec->wire, p, 20);
    });
}

RPC_BINDING_HANDLE qvrpc_context_binding(NDR_CCONTEXT ctx) {
    // A null handle yields a null binding.
    return ctx ? static_cast<CContext*>(ctx)->binding : nullptr;
}

void qvrpc_context_free(NDR_CCONTEXT* ctx) {
    // A null pointer or an already null handle is a no-op; otherwise the binding reference is
    // released before the record is deleted.
    if (!ctx || !*ctx) return;
    auto* rec = static_cast<CContext*>(*ctx);
    rec->binding->release();
    delete rec;
    *ctx = nullptr;
}

// Turns a big-endian reply into the local representation, walking the out
// parameters of the procedure's description.
RPC_STATUS qvrpc_convert(PMIDL_STUB_MESSAGE sm, const QvNdrProc* proc) {
    return guarded([&] {
        // A reply already in local representation is left untouched.
        if ((sm->RpcMsg->DataRepresentation & 0xFF) == NDR_LOCAL_DATA_REPRESENTATION) return;
        // Only a low byte of 0x00, the big-endian form, is converted; any other value, or a
        // missing procedure description, fails.
        if ((sm->RpcMsg->DataRepresentation & 0xFF) != 0x00 || !proc) fail(Cond::BadStubData);
        // The walk uses take from BufferStart and then restores Buffer, so unmarshalling starts
        // where it would have without conversion.
        unsigned char* saved = sm->Buffer;
        sm->Buffer = sm->BufferStart;
        for (uint16_t i = 0; i < proc->count; ++i) {
            const QvNdrParam& d = proc->params[i];
            // Only out parameters appear in the reply, so in-only entries are skipped.
            if (!(d.dir & QVNDR_OUT)) continue;
            switch (d.kind) {
            case QVNDR_SCALAR:
                swapInPlace(take(sm, d.elemSize, d.elemSize), d.elemSize);
                break;
            case QVNDR_ARRAY: {
                unsigned char* c = take(sm, 4, 4);
                // The count is swapped before it is read, because get32 reads in host order.
                swapInPlace(c, 4);
                uint32_t n = get32(c);
                unsigned char* e = take(sm, d.elemSize, size_t(n) * d.elemSize);
                for (uint32_t k = 0; k < n; ++k) swapInPlace(e + size_t(k) * d.elemSize, d.elemSize);
                break;
            }
            case QVNDR_TEXT: {
                unsigned char* p = take(sm, 4, 8);
                swapInPlace(p, 4);
                swapInPlace(p + 4, 4);
                // A zero referent id means no text follows this pair of words.
                if (!get32(p + 4)) break;
                unsigned char* m = take(sm, 4, 4);
                swapInPlace(m, 4);
                uint32_t n = get32(m);
                unsigned char* u = take(sm, 2, size_t(n) * 2);
                for (uint32_t k = 0; k < n; ++k) swapInPlace(u + 2 * k, 2);
                break;
            }
            case QVNDR_CONTEXT: {
                // Data4 is a byte array with no order, so only the three integer fields and the
                // attributes are swapped.
                unsigned char* p = take(sm, 4, 20);
                swapInPlace(p, 4);       // attributes
                swapInPlace(p + 4, 4);   // UUID Data1
                swapInPlace(p + 8, 2);   // Data2
                swapInPlace(p + 10, 2);  // Data3
                break;
            }
            default:
                fail(Cond::BadStubData);
            }
        }
        sm->Buffer = saved;
        // Marks the reply as local, so a second call returns at once.
        sm->RpcMsg->DataRepresentation = NDR_LOCAL_DATA_REPRESENTATION;
    });
}

}  // extern "C"
