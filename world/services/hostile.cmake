# The hostile server compresses its endless bodies itself.
find_package(ZLIB REQUIRED)
target_link_libraries(hrm_world PUBLIC ZLIB::ZLIB)
