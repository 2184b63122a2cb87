// Carriol descriptor files: every "*.ini" of the carriol folder holds a
// section "CARRIOLS" naming the carriol libraries the VISA library loads.
#include "internal.h"
#include "qv/syscfg/experts/iniconf/iniconf.h"

#include <qv/ini/qvini.h>

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <unistd.h>

// scandir filter: a nonzero result keeps the entry. Only the first ".ini" in the name is checked,
// and it must end the name, so "gpib.ini" is kept and "gpib.ini.bak" is dropped.
int select_only_ini(const struct dirent* entry) {
    const char* hit = std::strstr(entry->d_name, ".ini");
    return hit && hit[4] == 0;
}

// Gathers the records of every matching file into one realloc'd array, in scandir's order. The
// caller takes ownership of the array. writable starts at 1 and drops to 0 if any file that gave
// records cannot be written. Returns -3 for a null dir, for no matching file, and for no records
// at all.
int cfgGetCarriolsInDir(tCfgCarriolsExtended* list, const char* dir) {
    list->writable = 1;
    list->count = 0;
    list->records = nullptr;
    if (!dir) return -3;
    struct dirent** entries = nullptr;
    int n = scandir(dir, &entries, select_only_ini, nullptr);  // directory order
    if (n <= 0) {
        std::free(entries);
        return -3;
    }
    std::uint32_t count = 0;
    CfgCarriolInfo* records = nullptr;
    bool stop = false;
    for (int e = 0; e < n; ++e) {
        // Sized like the record's field, so the strcpy into descriptorPath below always fits.
        // cfgCopyJoin only concatenates, so dir must already end in a separator.
        char path[sizeof(CfgCarriolInfo::descriptorPath)];
        bool fits = !stop && cfgCopyJoin(path, sizeof path, dir, entries[e]->d_name);
        // Every entry is freed here, even after a stop; after a stop the loop only frees the
        // remaining entries.
        std::free(entries[e]);
        if (!fits) continue;  // stopped, or a path the record cannot hold
        IniHandle doc = IniNew(0);
        // Out of memory ends the scan but keeps the records gathered so far.
        if (!doc) {
            stop = true;
            continue;
        }
        unsigned fileCount = 0;
        // A count that is no number adds nothing for this file.
        if (IniReadFromFile(doc, path) >= 0 && IniGetUInt(doc, "CARRIOLS", "NumberOfCarriols", &fileCount) == 1 &&
            fileCount > 0) {
            // Never more records than the section has items.
            unsigned items = static_cast<unsigned>(IniNumberOfItems(doc, "CARRIOLS"));
            if (fileCount > items) fileCount = items;
            // On failure realloc leaves the old array intact, so the records already read stay
            // valid and only this file is skipped.
            auto* grown = static_cast<CfgCarriolInfo*>(
                std::realloc(records, (static_cast<std::size_t>(count) + fileCount) * sizeof(CfgCarriolInfo)));
            if (!grown) {
                stop = true;
            } else {
                records = grown;
                for (unsigned j = 0; j < fileCount; ++j) {
                    CfgCarriolInfo& r = records[count + j];
                    // Zeroed first, so a key that is missing leaves an empty field.
                    std::memset(&r, 0, sizeof r);
                    char key[40];
                    cfgKey(key, "LibName", j);
                    cfgGetText(doc, "CARRIOLS", key, r.LibName, 256);
                    cfgKey(key, "LibDescription", j);
                    cfgGetText(doc, "CARRIOLS", key, r.LibDescription, sizeof r.LibDescription);
                    cfgKey(key, "carriolEnabled", j);
                    // A missing or non-numeric carriolEnabled counts as enabled.
                    unsigned enabled = 1;
                    IniGetUInt(doc, "CARRIOLS", key, &enabled);
                    r.enabled = enabled;
                    std::strcpy(r.descriptorPath, path);
                }
                count += fileCount;
                // Only files that gave records affect writable.
                if (access(path, W_OK) != 0) list->writable = 0;
            }
        }
        IniDispose(doc);
    }
    std::free(entries);
    list->count = count;
    list->records = records;
    // With no records at all, nothing is handed out, even if a realloc succeeded earlier.
    if (count == 0) {
        std::free(records);
        list->records = nullptr;
        return -3;
    }
    return 0;
}

// Groups the records by descriptorPath and rewrites each file's CARRIOLS section once, numbering
// that file's records from 0 in list order. For example, A(p1), B(p2), C(p1) writes A as LibName0
// and C as LibName1 into p1, then B into p2; C is already marked done when its turn comes. A
// failed write sets -8 but the other files are still written.
int cfgSetCarriolsInDir(const tCfgCarriolsExtended* list) {
    if (!list || list->count == 0 || !list->records) return -3;
    auto* done = static_cast<bool*>(std::calloc(list->count, sizeof(bool)));
    if (!done) return -3;
    int result = 0;
    for (std::uint32_t i = 0; i < list->count; ++i) {
        if (done[i]) continue;
        // A terminated copy, since the record's field need not be terminated.
        const auto pathCopy = cfgBounded(list->records[i].descriptorPath, sizeof list->records[i].descriptorPath);
        const char* path = pathCopy.c;
        IniHandle doc = IniNew(0);
        if (!doc) break;
        IniReadFromFile(doc, path);  // a failed read leaves the document empty
        // Dropping the whole section removes numbered keys left over from a longer old list; the
        // file's other sections stay.
        IniRemoveSection(doc, "CARRIOLS");
        unsigned j = 0;
        // Starts at i because every earlier record has already been written with its own group.
        for (std::uint32_t k = i; k < list->count; ++k) {
            const CfgCarriolInfo& r = list->records[k];
            if (done[k] || std::strncmp(r.descriptorPath, path, sizeof r.descriptorPath) != 0) continue;
            char key[40];
            cfgKey(key, "LibName", j);
            IniPutString(doc, "CARRIOLS", key, cfgBounded(r.LibName, 256).c);
            cfgKey(key, "LibDescription", j);
            IniPutString(doc, "CARRIOLS", key, cfgBounded(r.LibDescription, sizeof r.LibDescription).c);
            cfgKey(key, "carriolEnabled", j);
            IniPutUInt(doc, "CARRIOLS", key, r.enabled);
            done[k] = true;
            ++j;
        }
        // Written last, so the count always equals the number of entries just written.
        IniPutUInt(doc, "CARRIOLS", "NumberOfCarriols", j);
        if (IniWriteToFile(doc, path) < 0) result = -8;
        IniDispose(doc);
    }
    std::free(done);
    return result;
}
