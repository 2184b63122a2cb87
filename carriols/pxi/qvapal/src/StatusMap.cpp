/*
 * Translates platform-abstraction status codes into VISA status codes. It does a linear search of
 * a table ordered by magnitude that ends in a zero sentinel.
 */
#include <qv/carriols/pxi/qvapal/Status.h>

#include <visa.h>

namespace {

struct tPair {
    int32_t pal;
    int32_t visa;
};

// Platform-abstraction codes, ascending by magnitude, and their VISA status.
constexpr tPair scPALStatusMap[] = {
    {-50000, VI_ERROR_INV_PARAMETER},     {-50001, VI_ERROR_INV_PARAMETER},   {-50002, VI_ERROR_INV_PARAMETER},
    {-50003, VI_ERROR_INV_PARAMETER},     {-50004, VI_ERROR_INV_PARAMETER},   {-50005, VI_ERROR_INV_SIZE},
    {-50006, VI_ERROR_INV_MODE},          {-50007, VI_ERROR_INV_OFFSET},      {-50008, VI_ERROR_INV_LENGTH},
    {-50009, VI_ERROR_INV_MODE},          {-50010, VI_ERROR_INV_OFFSET},      {-50011, VI_ERROR_INV_LENGTH},
    {-50012, VI_ERROR_INV_MODE},          {-50013, VI_ERROR_INV_OFFSET},      {-50014, VI_ERROR_INV_LENGTH},
    {-50015, VI_ERROR_INV_SPACE},         {-50016, VI_ERROR_INV_SPACE},       {-50017, VI_ERROR_INV_SPACE},
    {-50018, VI_ERROR_LIBRARY_NFOUND},    {-50100, VI_ERROR_RSRC_BUSY},       {-50101, VI_ERROR_CONN_LOST},
    {-50102, VI_ERROR_SYSTEM_ERROR},      {-50103, VI_ERROR_RSRC_BUSY},       {-50104, VI_ERROR_SYSTEM_ERROR},
    {-50105, VI_ERROR_SYSTEM_ERROR},      {-50106, VI_ERROR_RSRC_BUSY},       {-50107, VI_ERROR_SYSTEM_ERROR},
    {-50108, VI_ERROR_SYSTEM_ERROR},      {-50150, VI_ERROR_SYSTEM_ERROR},    {-50151, VI_ERROR_SYSTEM_ERROR},
    {-50152, VI_ERROR_SYSTEM_ERROR},      {-50200, VI_ERROR_SYSTEM_ERROR},    {-50201, VI_ERROR_SYSTEM_ERROR},
    {-50202, VI_ERROR_SYSTEM_ERROR},      {-50203, VI_ERROR_SYSTEM_ERROR},    {-50204, VI_ERROR_SYSTEM_ERROR},
    {-50205, VI_ERROR_SYSTEM_ERROR},      {-50206, VI_ERROR_SYSTEM_ERROR},    {-50207, VI_ERROR_SYSTEM_ERROR},
    {-50208, VI_ERROR_SYSTEM_ERROR},      {-50209, VI_ERROR_SYSTEM_ERROR},    {-50250, VI_ERROR_SYSTEM_ERROR},
    {-50251, VI_ERROR_SYSTEM_ERROR},      {-50252, VI_ERROR_SYSTEM_ERROR},    {-50253, VI_ERROR_SYSTEM_ERROR},
    {-50254, VI_ERROR_NSUP_OPER},         {-50255, VI_ERROR_NSUP_OPER},       {-50256, VI_ERROR_NSUP_OPER},
    {-50265, VI_ERROR_INV_SETUP},         {-50300, VI_ERROR_RSRC_NFOUND},     {-50301, VI_ERROR_RSRC_NFOUND},
    {-50302, VI_ERROR_RSRC_NFOUND},       {-50303, VI_ERROR_RSRC_NFOUND},     {-50350, VI_ERROR_ALLOC},
    {-50351, VI_ERROR_NSUP_ALIGN_OFFSET}, {-50352, VI_ERROR_ALLOC},           {-50353, VI_ERROR_ALLOC},
    {-50354, VI_ERROR_ALLOC},             {-50355, VI_ERROR_ALLOC},           {-50400, VI_ERROR_TMO},
    {-50401, VI_ERROR_IO},                {-50402, VI_ERROR_IO},              {-50403, VI_ERROR_IO},
    {-50404, VI_ERROR_IO},                {-50405, VI_ERROR_IO},              {-50406, VI_ERROR_SYSTEM_ERROR},
    {-50407, VI_ERROR_SYSTEM_ERROR},      {-50408, VI_ERROR_SYSTEM_ERROR},    {-50409, VI_ERROR_SYSTEM_ERROR},
    {-50410, VI_ERROR_IO},                {-50411, VI_ERROR_IO},              {-50450, VI_ERROR_IO},
    {-50500, VI_ERROR_SYSTEM_ERROR},      {-50550, VI_ERROR_TMO},
    // A platform code the table does not list is a failure all the same.
    {0, VI_ERROR_SYSTEM_ERROR},
};
// 74 listed pairs plus the sentinel; adding or removing a pair means changing this count.
static_assert(sizeof(scPALStatusMap) / sizeof(scPALStatusMap[0]) == 75);

}  // namespace

int32_t palStatusMapLookup(int32_t s) {
    // Both the error and the warning form are looked up by their negative value.
    const int32_t m = s <= 0 ? s : -s;
    // Codes outside -50000 .. -54999 pass through unchanged: 0 stays 0, and -49999 or -55000 are
    // returned as given.
    if (m > -50000 || m < -54999) return s;
    const tPair* p = scPALStatusMap;
    while (p->pal != 0 && p->pal != m) ++p;
    const int32_t v = p->visa;
    // Example: -50101 gives VI_ERROR_CONN_LOST and -50008 gives VI_ERROR_INV_LENGTH, as the
    // plug-in tests expect.
    if (s < 0) return v;
    // The warning form returns the mapped status made positive: 50400 gives the magnitude of
    // VI_ERROR_TMO.
    return v > 0 ? v : -v;
}
