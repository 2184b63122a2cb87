// infscan: reads INF files and has every attached USB device they list
// enumerated again, so that it picks up the personalities infpush added.
#include <qv/pal/inf/devInfFile.h>
#include <qv/pal/inf/devInfInfo.h>
#include <qv/pal/inf/devInfUtility.h>
#include <qv/platform/iokit/iokit.h>
#include <qv/platform/iokit/usb.h>
#include <stdio.h>
#include <string.h>

#include <new>

#include "cInfFile.h"

namespace {

// Re-enumerates every attached IOUSBDevice whose idVendor and idProduct equal the given pair, so
// two attached devices with the same IDs are both reset. It does nothing once *status holds an
// error and sets *status only when allocation fails. No match, a failed plugin, a failed interface
// query or a failed seize just leaves that device alone.
void reenumerateDevice(uint32_t vendor, uint32_t product, int32_t* status) {
    if (palIsError(*status)) return;
    CFMutableDictionaryRef matching = IOServiceMatching("IOUSBDevice");
    if (!matching) {
        palSetError(status, kPalErrMemoryFull);
        return;
    }
    // CFNumberCreate reads the value as the declared kCFNumberSInt32Type, so the IDs are converted
    // to SInt32 first.
    SInt32 v = SInt32(vendor), p = SInt32(product);
    CFNumberRef vn = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &v);
    CFNumberRef pn = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &p);
    // Either number may have been created, so only those that exist are released, together with
    // the dictionary.
    if (!vn || !pn) {
        if (vn) CFRelease(vn);
        if (pn) CFRelease(pn);
        CFRelease(matching);
        palSetError(status, kPalErrMemoryFull);
        return;
    }
    CFDictionarySetValue(matching, CFSTR("idVendor"), vn);
    CFDictionarySetValue(matching, CFSTR("idProduct"), pn);
    // The dictionary holds its own references to the numbers, so the local ones can go now.
    CFRelease(vn);
    CFRelease(pn);
    io_iterator_t iterator = 0;
    // IOServiceGetMatchingServices consumes the matching dictionary whether it succeeds or not, so
    // it is not released on this path. Finding no device is not an error and leaves status
    // unchanged.
    if (IOServiceGetMatchingServices(kIOMainPortDefault, matching, &iterator) != KERN_SUCCESS || !iterator) return;
    while (io_service_t service = IOIteratorNext(iterator)) {
        IOCFPlugInInterface** plugin = nullptr;
        SInt32 score = 0;
        if (IOCreatePlugInInterfaceForService(service, kIOUSBDeviceUserClientTypeID, kIOCFPlugInInterfaceID, &plugin,
                                              &score) == KERN_SUCCESS &&
            plugin) {
            IOUSBDeviceInterface187** device = nullptr;
            if ((*plugin)->QueryInterface(plugin, CFUUIDGetUUIDBytes(kIOUSBDeviceInterfaceID187),
                                          reinterpret_cast<LPVOID*>(&device)) == S_OK &&
                device) {
                // The seize opens the device even when another client holds it. Only a device
                // opened here is re-enumerated and then closed again.
                if ((*device)->USBDeviceOpenSeize(device) == kIOReturnSuccess) {
                    (*device)->USBDeviceReEnumerate(device, 0);
                    (*device)->USBDeviceClose(device);
                }
                (*device)->Release(device);
            }
            (*plugin)->Release(plugin);
        }
        // Each service taken from the iterator is released here, and the iterator itself after the
        // loop.
        IOObjectRelease(service);
    }
    IOObjectRelease(iterator);
}

// Parses one file and re-enumerates the USB devices it lists; a file that
// does not parse or decode is skipped. Hardware IDs are used as written.
// Running out of memory is said on stderr: it skips a good file, which the
// user could not tell from a bad one otherwise.
void parseInfFile(const cInfFile& file) {
    // One status runs through construction, parsing, flushing, decoding and re-enumeration. An
    // error left by any step keeps the device loop from starting or ends it.
    int32_t status = 0;
    auto* model = new (std::nothrow) tDevInfFile(&status);
    if (!model) {
        fprintf(stderr, "parseInfFile: memory full. status=%d\n", kPalErrMemoryFull);
        return;
    }
    tDevInfParser parser(model);
    parser.tokenizer.parse(file.buffer(), file.size(), &status);
    parser.tokenizer.flush(&status);
    auto* info = new (std::nothrow) tDevInfInfo(file.baseName(), model, &status);
    if (!info) {
        fprintf(stderr, "parseInfFile: memory full. status=%d\n", kPalErrMemoryFull);
        delete model;
        return;
    }
    // Only memory exhaustion is reported; any other error skips the file without a message.
    if (status == kPalErrMemoryFull) fprintf(stderr, "parseInfFile: memory full. status=%d\n", status);
    // The loop ends at the first error, so a device ID that does not decode stops the rest of the
    // file. Devices on non-USB buses are passed over by the continue.
    for (uint32_t i = 0; i < info->deviceCount() && !palIsError(status); ++i) {
        const char* id = info->device(i)->getDeviceID(&status);
        uint32_t bus = tDevInfUtility::decodeBusType(id, &status);
        if (palIsError(status) || bus != palFourCC(" usb")) continue;
        uint32_t vendor = 0, product = 0;
        tDevInfUtility::decodeUSBDeviceID(id, &vendor, &product, &status);
        reenumerateDevice(vendor, product, &status);
    }
    // info is deleted before the model it was built from.
    delete info;
    delete model;
}

}  // namespace

int main(int argc, char** argv) {
    // Usage is printed only for no arguments or a lone -h or --help. With more arguments, "-h" is
    // taken as a file name.
    if (argc == 1 || (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0))) {
        printf("Usage: %s -h [inf-files]...\n", argv[0]);
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        int status = 0;
        cInfFile file(argv[i], status);
        // A file that cannot be loaded ends the run with 1, after the earlier files were fully
        // handled. Parse errors never change the exit code.
        if (status != 0) {
            fprintf(stderr, "Unable to load INF file: %s\n", strerror(status));
            return 1;
        }
        parseInfFile(file);
    }
    return 0;
}
