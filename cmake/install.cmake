# Installation and packaging: the systemd user unit, the man page, the README, the example
# configuration, shell completion, lintian's overrides and Debian's copyright and changelog files next to
# the binary, and a Debian package built by CPack
# (cpack -G DEB from the build directory). Included from the top-level CMakeLists.txt.

include(GNUInstallDirs)

# User units live in lib/systemd/user under the prefix (/usr/lib/systemd/user for the
# package). Not CMAKE_INSTALL_LIBDIR: for /usr on Debian that holds the multiarch triplet.
set(LUMENWATCH_USER_UNIT_DIR "lib/systemd/user" CACHE STRING
    "directory of the systemd user unit, relative to the install prefix")

# The unit names the installed binary by its full path, so it is written when it is
# installed: the prefix is only known then (cmake --install --prefix, or /usr when CPack
# stages the package, while the build directory may be configured for /usr/local).
set(lumenwatch_unit "${PROJECT_BINARY_DIR}/dist/lumenwatch.service")
install(CODE "
  set(lumenwatch_bindir \"${CMAKE_INSTALL_BINDIR}\")
  if(NOT IS_ABSOLUTE \"\${lumenwatch_bindir}\")
    set(lumenwatch_bindir \"\${CMAKE_INSTALL_PREFIX}/\${lumenwatch_bindir}\")
  endif()
  set(LUMENWATCH_UNIT_BINARY \"\${lumenwatch_bindir}/lumenwatch\")
  configure_file(\"${PROJECT_SOURCE_DIR}/dist/lumenwatch.service.in\" \"${lumenwatch_unit}\" @ONLY)
")
install(FILES "${lumenwatch_unit}" DESTINATION "${LUMENWATCH_USER_UNIT_DIR}")

# The man pages (lumenwatch's and lumenwatchctl's), their .TH lines carrying the
# project version, compressed as Debian wants them (-n: no name or time stamp, so
# the package is reproducible).
foreach(page lumenwatch lumenwatchctl)
  configure_file("${PROJECT_SOURCE_DIR}/man/${page}.1.in" "${PROJECT_BINARY_DIR}/man/${page}.1" @ONLY)
  set(page_gz "${PROJECT_BINARY_DIR}/man/${page}.1.gz")
  add_custom_command(
    OUTPUT "${page_gz}"
    COMMAND sh -c "gzip -9 -n -c \"$0\" > \"$1\"" "${PROJECT_BINARY_DIR}/man/${page}.1" "${page_gz}"
    DEPENDS "${PROJECT_BINARY_DIR}/man/${page}.1"
    COMMENT "Compressing the man page ${page}.1"
    VERBATIM)
  add_custom_target(${page}_man ALL DEPENDS "${page_gz}")
  install(FILES "${page_gz}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
endforeach()

# The documentation: the README (compressed: Debian compresses documentation
# larger than 4 kB) and the example configuration under examples/.
set(lumenwatch_readme "${PROJECT_BINARY_DIR}/dist/README.md.gz")
add_custom_command(
  OUTPUT "${lumenwatch_readme}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${PROJECT_BINARY_DIR}/dist"
  COMMAND sh -c "gzip -9 -n -c \"$0\" > \"$1\"" "${PROJECT_SOURCE_DIR}/README.md" "${lumenwatch_readme}"
  DEPENDS "${PROJECT_SOURCE_DIR}/README.md"
  COMMENT "Compressing the README"
  VERBATIM)
add_custom_target(lumenwatch_readme ALL DEPENDS "${lumenwatch_readme}")
install(FILES "${lumenwatch_readme}" DESTINATION "${CMAKE_INSTALL_DOCDIR}")
install(FILES "${PROJECT_SOURCE_DIR}/dist/config.toml" DESTINATION "${CMAKE_INSTALL_DOCDIR}/examples")

# lintian's override of the one tag that does not apply: the package is not
# uploaded to Debian, so its first changelog entry has no bug to close.
install(FILES "${PROJECT_SOURCE_DIR}/dist/lintian-overrides"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/lintian/overrides" RENAME lumenwatch)

# Shell completion, where each shell looks for it: bash-completion loads
# share/bash-completion/completions/NAME when NAME is first completed; fish reads
# share/fish/vendor_completions.d under every XDG data directory. Debian's zsh has
# /usr/share/zsh/vendor-completions and /usr/local/share/zsh/site-functions on its
# fpath, so the directory follows the prefix at install time, as the unit does.
foreach(program lumenwatch lumenwatchctl)
  install(FILES "${PROJECT_SOURCE_DIR}/dist/completions/${program}.bash"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions" RENAME ${program})
  install(FILES "${PROJECT_SOURCE_DIR}/dist/completions/${program}.fish"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d")
endforeach()
install(CODE "
  set(lumenwatch_datadir \"${CMAKE_INSTALL_DATADIR}\")
  if(NOT IS_ABSOLUTE \"\${lumenwatch_datadir}\")
    set(lumenwatch_datadir \"\${CMAKE_INSTALL_PREFIX}/\${lumenwatch_datadir}\")
  endif()
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(lumenwatch_zsh_dir \"\${lumenwatch_datadir}/zsh/vendor-completions\")
  else()
    set(lumenwatch_zsh_dir \"\${lumenwatch_datadir}/zsh/site-functions\")
  endif()
  file(INSTALL \"${PROJECT_SOURCE_DIR}/dist/completions/_lumenwatch\"
               \"${PROJECT_SOURCE_DIR}/dist/completions/_lumenwatchctl\"
       DESTINATION \"\${lumenwatch_zsh_dir}\"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
")

# Debian's documentation files: the licence as a machine-readable copyright file
# and the changelog, compressed (-n: reproducible). The package carries a Debian
# revision, so the changelog is changelog.Debian.gz.
set(LUMENWATCH_DEB_RELEASE 1 CACHE STRING "Debian revision of the package version")
set(LUMENWATCH_DEB_VERSION "${PROJECT_VERSION}-${LUMENWATCH_DEB_RELEASE}")
install(FILES "${PROJECT_SOURCE_DIR}/dist/copyright" DESTINATION "${CMAKE_INSTALL_DOCDIR}")

# Debian package: lumenwatch_VERSION_ARCH.deb with its library dependencies computed by
# dpkg-shlibdeps. Only what the install rules above and the binary's own put in place
# goes into it; the test programs have no install rule.
set(LUMENWATCH_DEB_MAINTAINER "lumenwatch developers <lumenwatch@example.org>" CACHE STRING
    "Maintainer field of the Debian package")
configure_file("${PROJECT_SOURCE_DIR}/dist/changelog.in" "${PROJECT_BINARY_DIR}/dist/changelog" @ONLY)
set(lumenwatch_changelog "${PROJECT_BINARY_DIR}/dist/changelog.Debian.gz")
add_custom_command(
  OUTPUT "${lumenwatch_changelog}"
  COMMAND sh -c "gzip -9 -n -c \"$0\" > \"$1\"" "${PROJECT_BINARY_DIR}/dist/changelog" "${lumenwatch_changelog}"
  DEPENDS "${PROJECT_BINARY_DIR}/dist/changelog"
  COMMENT "Compressing the Debian changelog"
  VERBATIM)
add_custom_target(lumenwatch_changelog ALL DEPENDS "${lumenwatch_changelog}")
install(FILES "${lumenwatch_changelog}" DESTINATION "${CMAKE_INSTALL_DOCDIR}")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumenwatch)
set(CPACK_PACKAGE_VENDOR "lumenwatch developers")
set(CPACK_PACKAGE_CONTACT "${LUMENWATCH_DEB_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "switch LED lighting off and on with the display")
# The synopsis comes from CPACK_PACKAGE_DESCRIPTION_SUMMARY; CPack indents these lines
# and turns the empty ones into the control file's " ." paragraph breaks.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "lumenwatch is a small daemon for Linux desktops that switches the LED
lighting off when the screen locks or blanks or the machine prepares to
sleep or shut down, and on again when the screen unlocks or the machine
wakes. It follows the screen saver's ActiveChanged signal on the D-Bus
session bus, logind's PrepareForSleep and PrepareForShutdown signals and the
session's Lock, Unlock and LockedHint on the system bus, and, on Wayland
compositors without a screen saver service, the compositor's own idle
notifications.

It drives the RGB devices of an OpenRGB server, either over the server's
own SDK network protocol (any OpenRGB from 0.3 on, Flatpak included) or
through the openrgb command-line program (OpenRGB 1.0rc1 or later; not
packaged for Debian 12), and one channel of a USB serial relay board.
'lumenwatch on' and 'lumenwatch off' switch the lights once.

The daemon serves its state, switches and pauses on the session bus
(io.github.lumenwatch.Lumenwatch1); lumenwatchctl shows the state (also
as JSON for status bars), switches the lights and holds a pause while a
program runs.

A systemd user unit is included: systemctl --user enable --now lumenwatch")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE "${LUMENWATCH_DEB_RELEASE}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${LUMENWATCH_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Keep build trees and version control out of `cpack --config CPackSourceConfig.cmake`.
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/fuzz-corpus/")
include(CPack)
