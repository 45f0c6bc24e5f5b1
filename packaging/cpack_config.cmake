# Read by cpack for each generator, before it builds the package.
if(POLICY CMP0109)
  cmake_policy(SET CMP0109 NEW)  # a program must be executable, as CPack itself asks
endif()
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(KEYVEIL_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(NOT KEYVEIL_DPKG_SHLIBDEPS)
    message(FATAL_ERROR "dpkg-shlibdeps is missing (Debian package dpkg-dev): "
                        "without it the package would have no Depends line")
  endif()
endif()
