// The start-up of this test executable's libraries: nothing beyond InitModules (the protocol
// library has no module of its own).
namespace ds::testing {

void RegisterTestedModules() {}

}  // namespace ds::testing
