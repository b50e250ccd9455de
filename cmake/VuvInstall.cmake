# What `cmake --install` puts into the prefix, following GNUInstallDirs:
#   lib/      libVuvIVIderar2.so, libVuvPlatform.so and libRorUVUvuzuzud.so,
#             each with its SONAME and version, and a RUNPATH of $ORIGIN so the
#             library finds the platform and companion libraries beside it
#   bin/      vuv-record
#   include/VuvIVIderar2/
#             the public headers, win/wintypes.h (the Windows base types they
#             use) and RorUVUvuzuzud.h (the companion library's functions)
#   lib/pkgconfig/VuvIVIderar2.pc, lib/cmake/VuvIVIderar2/
#             for pkg-config and for find_package(VuvIVIderar2 CONFIG), whose
#             imported target VuvIVIderar2::VuvIVIderar2 carries the include
#             folder and the library
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VUV_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/VuvIVIderar2)
set(VUV_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/VuvIVIderar2)

set(vuv_libraries VuvIVIderar2 VuvPlatform RorUVUvuzuzud)
foreach(lib ${vuv_libraries})
  set_target_properties(${lib} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
                                          INSTALL_RPATH "$ORIGIN")
endforeach()
target_include_directories(VuvIVIderar2 INTERFACE $<INSTALL_INTERFACE:${VUV_INSTALL_INCLUDEDIR}>)

file(RELATIVE_PATH vuv_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set_target_properties(vuv-record PROPERTIES INSTALL_RPATH "$ORIGIN/${vuv_bin_to_lib}")

install(TARGETS ${vuv_libraries} EXPORT VuvIVIderar2Targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS vuv-record RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

file(GLOB vuv_public_headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/include/*.h)
install(FILES ${vuv_public_headers} ${CMAKE_SOURCE_DIR}/companion/RorUVUvuzuzud.h
        DESTINATION ${VUV_INSTALL_INCLUDEDIR})
install(FILES ${CMAKE_SOURCE_DIR}/platform/win/wintypes.h DESTINATION ${VUV_INSTALL_INCLUDEDIR}/win)

# The pkg-config file finds the prefix from its own place, so an install
# with `cmake --install --prefix` elsewhere is found as well.
file(RELATIVE_PATH VUV_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" VUV_PC_TO_PREFIX "${VUV_PC_TO_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/VuvIVIderar2.pc.in ${CMAKE_BINARY_DIR}/VuvIVIderar2.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/VuvIVIderar2.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(EXPORT VuvIVIderar2Targets NAMESPACE VuvIVIderar2:: DESTINATION ${VUV_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/VuvIVIderar2Config.cmake.in
                              ${CMAKE_BINARY_DIR}/VuvIVIderar2Config.cmake INSTALL_DESTINATION ${VUV_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/VuvIVIderar2ConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/VuvIVIderar2Config.cmake ${CMAKE_BINARY_DIR}/VuvIVIderar2ConfigVersion.cmake
        DESTINATION ${VUV_INSTALL_CMAKEDIR})
