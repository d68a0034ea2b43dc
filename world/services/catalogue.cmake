pkg_check_modules(WORLD_LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
target_link_libraries(hrm_world PUBLIC PkgConfig::WORLD_LIBARCHIVE)
# The catalogue packs the fake miner programs, so they are built first.
target_compile_definitions(hrm_world PRIVATE
  HRM_FAKE_MINERS_DEFAULT_DIR="${CMAKE_BINARY_DIR}/world/programs/fake-miners")
add_dependencies(hrm_world fake-miners)
