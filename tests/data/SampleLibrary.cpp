// A small shared library for the tests of run-time loading: two entry points with C names.
extern "C" {

__attribute__((visibility("default"))) int ds_sample_answer() { return 42; }

__attribute__((visibility("default"))) const char* ds_sample_name() { return "sample"; }
}
