# Included by this folder's CMakeLists.txt: include(${CMAKE_CURRENT_SOURCE_DIR}/data_wire.cmake).
# Data datagrams and the file-control record, and the data globals both data
# sides share.
inst_add_object(pkgdist_data_wire_obj pkgdist_data_wire.cc)
target_link_libraries(pkgdist_data_wire_obj PUBLIC pkgdist_common_headers)
inst_add_parts(tarsovel pkgdist_data_wire_obj)
inst_add_parts(tarsomin pkgdist_data_wire_obj)

inst_add_test(pkgdist_data_wire_test
  SOURCES pkgdist_data_wire_test.cc
  LIBS pkgdist_data_wire_obj platform)
