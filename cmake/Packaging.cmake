# Installation layout and the Debian package (`make deb`, CPack).
#   bin/                                  the programs
#   share/man/man1/                       keldra.1 and a page per command
#   share/doc/keldra/                     commands.md, copyright (and, in the
#                                         package only, changelog.Debian.gz)
#   share/bash-completion/completions/    keldra
#   share/zsh/vendor-completions/         _keldra (site-functions outside /usr)
#   share/fish/vendor_completions.d/      keldra.fish
include(GNUInstallDirs)

# Programs installed to bin/; a new program is one more name here.
set(KELDRA_INSTALLED_PROGRAMS keldra keldra-local)
install(TARGETS ${KELDRA_INSTALLED_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(DIRECTORY ${KELDRA_REFERENCE_DIR}/man/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        FILES_MATCHING PATTERN "*.1.gz")
install(FILES ${KELDRA_REFERENCE_DIR}/docs/commands.md ${PROJECT_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${KELDRA_REFERENCE_DIR}/completion/bash/keldra
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${KELDRA_REFERENCE_DIR}/completion/fish/keldra.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
# zsh looks in different places for the system's packages (Debian:
# /usr/share/zsh/vendor-completions) and for local installs
# (/usr/local/share/zsh/site-functions); the prefix is only known at install
# time (`cmake --install --prefix`).
set(KELDRA_ZSH_COMPLETION_DIR "" CACHE STRING
    "zsh completion folder below the prefix; empty: share/zsh/vendor-completions for /usr, share/zsh/site-functions elsewhere")
install(CODE "set(_keldra_zsh_file \"${KELDRA_REFERENCE_DIR}/completion/zsh/_keldra\")
set(_keldra_zsh_dir \"${KELDRA_ZSH_COMPLETION_DIR}\")")
install(CODE [[
if(NOT _keldra_zsh_dir)
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(_keldra_zsh_dir share/zsh/vendor-completions)
  else()
    set(_keldra_zsh_dir share/zsh/site-functions)
  endif()
endif()
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${_keldra_zsh_dir}" TYPE FILE FILES "${_keldra_zsh_file}")
]])

# ---- Debian package
# The package version is the program's own version text, in Debian's
# spelling: a pre-release "0.0.3a503" sorts before 0.0.3 as "0.0.3~a503".
file(STRINGS ${PROJECT_SOURCE_DIR}/cli/frame/version.h _version_line REGEX "kBuiltinVersion = \"")
string(REGEX REPLACE ".*kBuiltinVersion = \"([^\"]+)\".*" "\\1" KELDRA_VERSION_TEXT "${_version_line}")
string(REGEX REPLACE "^([0-9.]+)([a-z])" "\\1~\\2" _deb_version "${KELDRA_VERSION_TEXT}")

set(KELDRA_PACKAGE_MAINTAINER "Keldra maintainers <maintainers@keldra.io>" CACHE STRING "Debian package maintainer")
set(KELDRA_DEB_VERSION ${_deb_version}-1)

# Debian wants a package's change log beside its copyright. Only the package
# carries it (the "debian" component, which a plain install leaves out).
string(TIMESTAMP KELDRA_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(_changelog ${PROJECT_BINARY_DIR}/packaging/changelog.Debian)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.Debian.in ${_changelog} @ONLY)
add_custom_command(OUTPUT ${_changelog}.gz COMMAND gzip -9 -n -f -k ${_changelog} DEPENDS ${_changelog} VERBATIM)
add_custom_target(debian-changelog ALL DEPENDS ${_changelog}.gz)
install(FILES ${_changelog}.gz DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
# One package holding the default component and the "debian" one.
set(CPACK_COMPONENTS_ALL Unspecified debian)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_PACKAGE_NAME keldra)
set(CPACK_PACKAGE_VENDOR "Keldra")
set(CPACK_PACKAGE_VERSION ${KELDRA_VERSION_TEXT})
set(CPACK_PACKAGE_CONTACT ${KELDRA_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The program is about 100 MB with its debugging information.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION ${_deb_version})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)  # KELDRA_DEB_VERSION, as Debian spells it
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KELDRA_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION database)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# Dependencies of what the installed programs link (dpkg-shlibdeps), plus
# libcurl, which the program opens only when it first makes an HTTP request
# (see lib/curlshim) and so does not appear among the linked libraries; it
# calls curl_multi_wakeup, new in 7.68. OpenSSL (libssl3) is among the linked
# ones.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.68.0) | libcurl3-gnutls (>= 7.68.0)")
# TLS to the service needs the system's certificate authorities; query results
# show time zones from the system's zoneinfo (UTC without it).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates, tzdata")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "command-line client of the Keldra data-lakehouse service
keldra manages the versioned data catalog of the Keldra service (branches,
tags, namespaces, tables and the commit history of a ref), runs the pipeline
of a local project on the service's runners and follows it live, runs SQL
queries, creates tables from files in object storage and imports data into
them, and lists, inspects and stops the jobs these start.
.
Includes manual pages, a command reference and completion for bash, zsh and
fish.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
