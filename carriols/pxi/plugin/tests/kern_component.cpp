// The support library's component name in the kernel client's tests.
namespace nQVAPAL000 {
extern const char kComponentName[] = "QvViPpiP";
}
