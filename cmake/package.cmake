# SPDX-License-Identifier: Apache-2.0
# The Debian package, and an RPM with the same files: bash scripts/package.sh
# builds them with cpack -G DEB and cpack -G RPM.
#
# Build the package with -DEZO_LINKAGE=dynamic: ezo then loads Debian's
# shared libc6, libstdc++6, libgcc-s1 and zlib1g, the package depends on
# them, and their security updates reach ezo without rebuilding it. A
# static ezo would carry its own copies and no such dependencies.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ezo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(EZO_PACKAGE_MAINTAINER "ezo developers <ezo-dev@example.org>"
    CACHE STRING "The Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${EZO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line client for the local divo provisioning daemon")
set(CPACK_PACKAGE_DESCRIPTION "ezo hands work to the divo daemon over /var/run/divo.sock: ezo begin and
ezo end mark the start and the end of a unit of work in the current
directory, ezo <file> submits a file, and the daemon's progress is shown
line by line as it runs.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps works out Depends from the libraries ezo loads.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The bash completion file is loaded by bash-completion.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS bash-completion)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# cpack names the machine's own architecture; a cross build's package is for
# the architecture its compiler builds for. (scripts/package.sh also sets
# DEB_HOST_ARCH then, so that dpkg-shlibdeps reads that architecture's
# libraries.)
if(CMAKE_CROSSCOMPILING)
  find_program(EZO_DPKG_ARCHITECTURE dpkg-architecture REQUIRED)
  execute_process(
    COMMAND ${EZO_DPKG_ARCHITECTURE} -t${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
    OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)
endif()
set(CPACK_STRIP_FILES ON)

# rpmbuild works out Requires from the libraries ezo loads. The package owns
# its doc directory, but not the directories of the man pages and of the
# shells' completions, which belong to the system or to the shells.
set(CPACK_RPM_PACKAGE_LICENSE Apache-2.0)
set(CPACK_RPM_PACKAGE_GROUP Applications/System)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
# rpmbuild would add links from /usr/lib/.build-id to ezo; the Debian package
# has none, and the two hold the same files.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define _build_id_links none")
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/share/man /usr/share/man/man1
    /usr/share/bash-completion /usr/share/bash-completion/completions
    /usr/share/zsh /usr/share/zsh/vendor-completions
    /usr/share/fish /usr/share/fish/vendor_completions.d)
include(CPack)
