# What cmake --install puts where, and the Debian package that cpack makes
# of it (scripts/package adds Debian's hardening flags). Included once the
# worker's target is defined.

include(GNUInstallDirs)
install(TARGETS quorvel quorvel-tasks RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The service unit quorvel@.service and the starter it runs name the paths
# they are installed to, which are known only when installing: the package
# installs under /usr, cmake --install under its prefix.
install(CODE "
  set(QUORVEL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(QUORVEL_LIBEXECDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBEXECDIR}/quorvel\")
  configure_file(${PROJECT_SOURCE_DIR}/package/quorvel@.service.in
    ${PROJECT_BINARY_DIR}/service/quorvel@.service @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/package/quorvel-service.in
    ${PROJECT_BINARY_DIR}/service/quorvel-service @ONLY)
")
install(FILES ${PROJECT_BINARY_DIR}/service/quorvel@.service DESTINATION lib/systemd/system)
install(PROGRAMS ${PROJECT_BINARY_DIR}/service/quorvel-service
  DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/quorvel)
# For the engines of many hosts: the writer of a task's Kubernetes Job, the
# Slurm array script and the image's recipe.
install(PROGRAMS ${PROJECT_SOURCE_DIR}/package/quorvel-kube ${PROJECT_SOURCE_DIR}/package/quorvel-array.sbatch
  DESTINATION ${CMAKE_INSTALL_DATADIR}/quorvel)
install(FILES ${PROJECT_SOURCE_DIR}/package/Containerfile DESTINATION ${CMAKE_INSTALL_DATADIR}/quorvel)

# The manual pages.
find_program(GZIP_EXECUTABLE gzip)
if(NOT GZIP_EXECUTABLE)
  message(FATAL_ERROR "gzip not found")
endif()
foreach(page quorvel quorvel-tasks)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/${page}.1.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/man/${page}.1 ${PROJECT_BINARY_DIR}/${page}.1
    COMMAND ${GZIP_EXECUTABLE} -9 -n -f ${PROJECT_BINARY_DIR}/${page}.1
    DEPENDS ${PROJECT_SOURCE_DIR}/man/${page}.1 VERBATIM)
  list(APPEND QUORVEL_MAN_PAGES ${PROJECT_BINARY_DIR}/${page}.1.gz)
endforeach()
add_custom_target(quorvel_man ALL DEPENDS ${QUORVEL_MAN_PAGES})
install(FILES ${QUORVEL_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The package's own documents: its copyright and its Debian changelog,
# compressed without a time stamp so that the package builds the same twice.
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/changelog.Debian.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/package/changelog.Debian
          ${PROJECT_BINARY_DIR}/changelog.Debian
  COMMAND ${GZIP_EXECUTABLE} -9 -n -f ${PROJECT_BINARY_DIR}/changelog.Debian
  DEPENDS ${PROJECT_SOURCE_DIR}/package/changelog.Debian VERBATIM)
add_custom_target(quorvel_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/changelog.Debian.gz)
install(FILES ${PROJECT_SOURCE_DIR}/package/copyright ${PROJECT_BINARY_DIR}/changelog.Debian.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(PACKAGE_MAINTAINER "quorvel maintainers <maintainers@quorvel.invalid>"
  CACHE STRING "Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvel)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "copies one photo sequence from Mapillary to OpenStreetCam")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The worker that the coordinating service lumicart starts for each
photo-migration task. One process lists a Mapillary (API v3) sequence,
downloads its photos and uploads them into an OpenStreetCam (API v1.0)
sequence with their positions, headings and capture times, reporting
its progress to lumicart about once a second.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# A Debian revision of its own: the package carries changelog.Debian.gz.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
# A build for other services than the public ones (a sandbox, a staging
# copy) must not pass for a release: dpkg shows it by its version and its
# description. The tilde sorts it below the release of the same version,
# so that the release replaces it on an upgrade and never the reverse.
if(NOT (MAPILLARY_API_BASE STREQUAL QUORVEL_PRODUCTION_MAPILLARY_API_BASE AND
        OPENSTREETCAM_API_BASE STREQUAL QUORVEL_PRODUCTION_OPENSTREETCAM_API_BASE))
  string(APPEND CPACK_DEBIAN_PACKAGE_RELEASE "~local")
  string(APPEND CPACK_PACKAGE_DESCRIPTION_SUMMARY " (local build)")
  string(APPEND CPACK_DEBIAN_PACKAGE_DESCRIPTION "

This is a local build, not for production: its endpoints differ from
the production defaults (quorvel --version names them).")
endif()
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_STRIP_FILES ON)
# dpkg-shlibdeps derives the C and C++ runtimes and libcurl4 from the
# functions the binary calls, but cannot see the options it sets: the
# protocol restriction by name needs libcurl 7.85 when the worker runs.
if(QUORVEL_CURL_PROTOCOL_BITMASK OR CURL_VERSION_STRING VERSION_LESS 7.85)
  set(QUORVEL_LIBCURL_AT_RUN_TIME 7.68.0)
else()
  set(QUORVEL_LIBCURL_AT_RUN_TIME 7.85.0)
endif()
# Depends is made when cpack runs, from the built binary: what
# dpkg-shlibdeps finds, with libcurl4 named once at the higher of its
# version and ours, and the system's store of authorities, the only one
# the worker trusts.
find_program(DPKG_SHLIBDEPS_EXECUTABLE dpkg-shlibdeps)
configure_file(${PROJECT_SOURCE_DIR}/package/depends.cmake.in ${PROJECT_BINARY_DIR}/depends.cmake.gen @ONLY)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/depends.cmake
  INPUT ${PROJECT_BINARY_DIR}/depends.cmake.gen)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/depends.cmake)
include(CPack)
