# Run by cpack once the packages are made (CPACK_POST_BUILD_SCRIPTS in cmake/OrvanePackage.cmake).
# CMake 3.25's CPack writes the md5sums of a -dbgsym package with the files' paths in its staging
# folder instead of their paths in the package, so dpkg and debsums would check files that are not
# there, and it gives the package no /usr/share/doc entry. Each .ddeb is rebuilt with its md5sums
# by package path and its doc folder a link to the package it belongs to, as debhelper does.
find_program(ORVANE_DPKG_DEB dpkg-deb REQUIRED)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.ddeb$")
    continue()
  endif()
  set(tree ${package}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND ${ORVANE_DPKG_DEB} --raw-extract ${package} ${tree}
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-deb could not unpack ${package}")
  endif()

  file(STRINGS ${tree}/DEBIAN/control name REGEX "^Package: ")
  string(REGEX REPLACE "^Package: (.*)-dbgsym$" "\\1" owner "${name}")
  string(REGEX REPLACE "^Package: " "" name "${name}")
  file(MAKE_DIRECTORY ${tree}/usr/share/doc)
  file(CREATE_LINK ${owner} ${tree}/usr/share/doc/${name} SYMBOLIC)

  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${tree} ${tree}/usr/*)
  list(SORT files)
  set(sums "")
  foreach(path IN LISTS files)
    if(NOT IS_SYMLINK ${tree}/${path})
      file(MD5 ${tree}/${path} sum)
      string(APPEND sums "${sum}  ${path}\n")
    endif()
  endforeach()
  file(WRITE ${tree}/DEBIAN/md5sums "${sums}")

  execute_process(COMMAND ${ORVANE_DPKG_DEB} --root-owner-group --build ${tree} ${package}
    OUTPUT_QUIET RESULT_VARIABLE status)
  file(REMOVE_RECURSE ${tree})
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-deb could not rebuild ${package}")
  endif()
endforeach()
