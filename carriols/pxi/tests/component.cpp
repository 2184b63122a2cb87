namespace nQVAPAL000 {
extern const char kComponentName[] = "QvViPxi";
}
// The debug trace-line printer's component, for tests that link it.
extern "C" const char qvsdbg_componentName[] = "QvViPxi";
