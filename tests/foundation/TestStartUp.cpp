// The start-up of this test executable's libraries: nothing beyond InitModules (the foundation's
// modules are InitModules' own).
namespace ds::testing {

void RegisterTestedModules() {}

}  // namespace ds::testing
