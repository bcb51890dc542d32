# The registry test runs the qvreg tool (found beside the test program) and reads
# regedit-style fixtures.
add_dependencies(platform_registry_test qvreg)
target_compile_definitions(platform_registry_test PRIVATE
  QV_REGISTRY_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/data/registry")
