# FindClp: COIN-OR Clp, the LP solver behind plan optimisation (Debian coinor-libclp-dev).
# Clp ships no CMake package, only pkg-config files, so this module asks pkg-config for
# them and defines the imported target Clp::Clp (include folder and libraries, CoinUtils
# among them). Sets Clp_FOUND and Clp_VERSION. Installed beside rymConfig.cmake, which uses
# it for the static library's link dependency.
include(FindPackageHandleStandardArgs)
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(PC_Clp QUIET IMPORTED_TARGET GLOBAL clp)
endif()
set(Clp_VERSION "${PC_Clp_VERSION}")
find_package_handle_standard_args(Clp
  REQUIRED_VARS PC_Clp_FOUND PC_Clp_LIBRARIES
  VERSION_VAR Clp_VERSION)
if(Clp_FOUND AND NOT TARGET Clp::Clp)
  add_library(Clp::Clp INTERFACE IMPORTED)
  set_target_properties(Clp::Clp PROPERTIES INTERFACE_LINK_LIBRARIES PkgConfig::PC_Clp)
endif()
