namespace nQVAPAL000 {
extern const char kComponentName[] = "QvViPxi";
}
