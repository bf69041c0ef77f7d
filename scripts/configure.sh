# Sourced by the build scripts (bash): configure_preset PRESET configures that CMake preset's
# tree, through ccache when it is installed. The precompiled headers of the tests need ccache's
# sloppiness to be reused, so it is exported for the build that follows in the caller's shell.
configure_preset() {
  local launcher=()
  command -v ccache >/dev/null &&
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  cmake --preset "$1" "${launcher[@]}" >/dev/null
}
