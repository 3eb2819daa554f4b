# The Debian package: bash scripts/package.sh builds it with cpack -G DEB.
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
# The completion file is loaded by bash-completion.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS bash-completion)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
include(CPack)
