// A stand-in for the AFF4 library: the six entry points, counting AFF4_init calls
// (FakeAff4InitCount). DS_FAKE_WITHOUT_AFF4_READ leaves AFF4_read out.
#include <cstdint>

namespace {
int32_t g_init_calls = 0;
}

extern "C" {

int32_t FakeAff4InitCount() { return g_init_calls; }

const char* AFF4_version() { return "fake"; }
void AFF4_init() { ++g_init_calls; }
int32_t AFF4_open(const char*) { return -1; }
#ifndef DS_FAKE_WITHOUT_AFF4_READ
int32_t AFF4_read(int32_t, uint64_t, void*, int32_t) { return 0; }
#endif
int32_t AFF4_close(int32_t) { return 0; }
uint64_t AFF4_object_size(int32_t) { return 0; }

}  // extern "C"
