// A small library that the shared-library tests load.
extern "C" {

__attribute__((visibility("default"))) int qvdsc_probe_answer()
{
    return 42;
}

__attribute__((visibility("default"))) int qvdsc_probe_counter()
{
    static int calls = 0;
    return ++calls;
}
}
