# Settings that differ between the package formats; CPack reads this once per generator.
# The lintian override belongs to the Debian package only.
if(CPACK_GENERATOR STREQUAL "RPM")
  set(CPACK_COMPONENTS_ALL quillfen)
endif()
