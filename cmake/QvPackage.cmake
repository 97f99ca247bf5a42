# Installation layout and the Debian package (make package: CPack's DEB
# generator). Included for native builds only.

# Version of the package: the build's version, then the commit's date and
# id, so that every commit gives another package version and later commits
# sort after earlier ones: 49+git20270102.135488dd93be.
set(QV_PACKAGE_VERSION "${QV_VERSION}")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%cd.%h --abbrev=12 --date=format:%Y%m%d
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE commit
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
  if(NOT failed AND commit)
    set(QV_PACKAGE_VERSION "${QV_VERSION}+git${commit}")
  endif()
endif()

include(GNUInstallDirs)
install(TARGETS quorvantis RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Debian keeps manual pages and changelogs compressed, without time stamps.
# The package is native (its version has no Debian revision): changelog.gz.
find_program(QV_GZIP gzip REQUIRED)
set(QV_PKG_DIR ${PROJECT_BINARY_DIR}/package-files)
string(TIMESTAMP QV_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${QV_PKG_DIR}/changelog
  "quorvantis (${QV_PACKAGE_VERSION}) unstable; urgency=medium\n\n"
  "  * Built from the project's sources; see the README for what changed.\n\n"
  " -- The quorvantis developers <dev@quorvantis.net>  ${QV_CHANGELOG_DATE}\n")
add_custom_command(OUTPUT ${QV_PKG_DIR}/quorvantis.1.gz ${QV_PKG_DIR}/changelog.gz
  COMMAND ${QV_GZIP} -n -9 -c ${QV_DOCS_DIR}/quorvantis.1 > ${QV_PKG_DIR}/quorvantis.1.gz
  COMMAND ${QV_GZIP} -n -9 -c ${QV_PKG_DIR}/changelog > ${QV_PKG_DIR}/changelog.gz
  DEPENDS ${QV_DOCS_DIR}/quorvantis.1 ${QV_PKG_DIR}/changelog
  COMMENT "Compressed manual page and changelog" VERBATIM)
add_custom_target(qv_package_files ALL
                  DEPENDS ${QV_PKG_DIR}/quorvantis.1.gz ${QV_PKG_DIR}/changelog.gz)

install(FILES ${QV_PKG_DIR}/quorvantis.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${QV_DOCS_DIR}/quorvantis.bash RENAME quorvantis
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${QV_DOCS_DIR}/_quorvantis DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${QV_DOCS_DIR}/quorvantis.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/copyright
              ${QV_PKG_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvantis)
set(CPACK_PACKAGE_VERSION "${QV_PACKAGE_VERSION}")
set(CPACK_PACKAGE_CONTACT "The quorvantis developers <dev@quorvantis.net>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tunnel client that publishes a local service through a relay")
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "quorvantis publishes an HTTP, HTTPS, TCP or UDP service running on this\n"
  "machine through a relay server: it creates a tunnel with the relay's API,\n"
  "prints the public URL, and carries every public connection to the local\n"
  "service over a multiplexed WebSocket (UDP also over QUIC or DTLS).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies from the shared libraries the client links.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/package)
include(CPack)
