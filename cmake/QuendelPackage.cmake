# The Debian package: `cpack -G DEB` in the build folder (scripts/install builds and installs it). Its library
# dependencies are computed from what the program links; the rest are what it finds or starts at run time.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quendel)
set(CPACK_PACKAGE_VENDOR "Quendel")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Quendel maintainers <maintainers@quendel.app>")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://quendel.app/")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "relationship journal for the people and companies you work with")
# Lines as a package manager shows them, each under 80 columns.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Quendel keeps, for each contact (a person or a company), dated log entries,\n"
    "to-dos with alerts and repeats, attached files, custom fields, private groups\n"
    "and addresses on a map, and turns them into e-mails, reports and backups.\n"
    "Several computers can work on one journal, kept in step through a cloud\n"
    "database, a Dropbox folder or a shared folder.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Debug information stays in the build folder; the package carries the programs stripped.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_NAME quendel)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${CPACK_PACKAGE_HOMEPAGE_URL}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Found at run time rather than linked: the pictures of the icon theme and the plugin that draws them, the
# desktop's mail and link handlers.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "breeze-icon-theme, libqt6svg6, xdg-utils")
# A Wayland session draws the window natively with it, through XWayland without.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland")

include(CPack)
