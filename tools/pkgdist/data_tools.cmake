# Included by this folder's CMakeLists.txt: the data side's programs and their
# test across the multi-card bed.
add_executable(pkgdist_data_lead pkgdist_data_lead.cc)
target_link_libraries(pkgdist_data_lead PRIVATE pkgdist_tool_util tarsovel morvane platform Threads::Threads)

add_executable(pkgdist_data_probe pkgdist_data_probe.cc)
target_link_libraries(pkgdist_data_probe PRIVATE pkgdist_tool_util pkgdist_data_wire_obj platform Threads::Threads)

if(TARGET testbed)
  inst_add_test(pkgdist_data_bed_test SOURCES data_bed_test.cc LIBS testbed ROOT PROPERTIES ${INST_BED_PROPERTIES})
  target_compile_definitions(pkgdist_data_bed_test PRIVATE
    PKGDIST_DATA_LEAD_PATH="$<TARGET_FILE:pkgdist_data_lead>"
    PKGDIST_DATA_PROBE_PATH="$<TARGET_FILE:pkgdist_data_probe>"
    PKGDIST_PROBE_PATH="$<TARGET_FILE:pkgdist_probe>")
  add_dependencies(pkgdist_data_bed_test pkgdist_data_lead pkgdist_data_probe pkgdist_probe)
endif()
