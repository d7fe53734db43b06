# The Debian package, made by CPack from the same install rules as
# `cmake --install`. Its version is the project's; the libraries it needs are
# read from the executable by dpkg-shlibdeps. The programs the assistant runs
# cannot be read from it, so they are named here.
set(TESSALY_MAINTAINER "Tessaly developers <tessaly@marlin-box.example>"
    CACHE STRING "Maintainer field of the Debian package and its change log")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessaly)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${TESSALY_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "installation assistant for Marlin network print-server boxes")
set(CPACK_PACKAGE_DESCRIPTION
    "Tessaly finds Marlin print-server boxes on the local network, installs a\n"
    "printer queue for a box with its driver, prints a test page, maps a box's\n"
    "ports to this computer from anywhere and keeps itself up to date.\n"
    "Administrative steps run in a separate worker that asks for the\n"
    "administrator's password through polkit.\n"
    "\n"
    "`tessaly call` makes every command of the assistant scriptable from a shell.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# lpadmin and lpoptions, 7za, pkexec, xdg-open; a scheduler to install into
# and a font for the Chinese labels of the test page.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "cups-client, p7zip-full, pkexec, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "cups, fonts-wqy-microhei")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
