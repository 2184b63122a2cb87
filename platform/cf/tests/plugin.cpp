// A tiny shared object whose static initialiser must run before its functions answer.
namespace {
int value = 0;
struct Init {
  Init() { value = 42; }
} init;
}  // namespace

extern "C" __attribute__((visibility("default"))) int probeValue() { return value; }
