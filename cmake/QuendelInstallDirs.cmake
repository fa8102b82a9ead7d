# Where an installation puts things, in the standard prefix layout. Included before the targets are made, so
# that every program installed into the binaries' folder finds the private library there without
# LD_LIBRARY_PATH, wherever the prefix lies (a staging folder, /usr/local, the package's /usr).
include(GNUInstallDirs)

# QuendelKit is ours alone: it lives in a folder of its own, out of the system linker's search path, under the
# architecture's library folder as Debian keeps a package's private libraries (lib/<triplet>/<package>). Not
# directly in lib/<package>: a package with a library there gets linker-cache scripts, which dpkg keeps after
# a removal.
set(_quendel_libdir "${CMAKE_INSTALL_LIBDIR}")
if(CMAKE_LIBRARY_ARCHITECTURE AND _quendel_libdir STREQUAL "lib")
    set(_quendel_libdir "lib/${CMAKE_LIBRARY_ARCHITECTURE}")
endif()
set(QUENDEL_INSTALL_LIBDIR "${_quendel_libdir}/quendel")
# Data the program reads at run time and that no system package gives at a fixed place.
set(QUENDEL_INSTALL_DATADIR "${CMAKE_INSTALL_DATADIR}/quendel")

# Paths from the binaries' folder, as the installed program follows them from where it lies.
file(RELATIVE_PATH QUENDEL_LIBDIR_FROM_BIN "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${QUENDEL_INSTALL_LIBDIR}")
file(RELATIVE_PATH QUENDEL_DATADIR_FROM_BIN "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${QUENDEL_INSTALL_DATADIR}")
set(CMAKE_INSTALL_RPATH "\$ORIGIN/${QUENDEL_LIBDIR_FROM_BIN}")
