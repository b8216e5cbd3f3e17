# Rewrites the run-time search path of an ELF file in place.
# Usage: cmake -DFILE=F -DOLD=PATHS -DNEW=PATHS -P change_rpath.cmake
file(RPATH_CHANGE FILE "${FILE}" OLD_RPATH "${OLD}" NEW_RPATH "${NEW}")
