# StaticGMime - PO_MIME_STATIC_LINK: what podeliver links for GMime.
#
# podeliver is started once per recipient, by the MTA, several at once:
# GMime and GLib linked in, so that a start does not load and relocate some
# twenty shared libraries (a fifth of a delivery's CPU time). The few whose
# archives Debian does not ship stay shared, and so does zlib (a copy of its
# own in a package is a fault); without the archives, all of
# it is shared as for poadmin.
set(PO_MIME_ARCHIVES gmime-3.0 gio-2.0 gobject-2.0 gmodule-2.0 glib-2.0 ffi pcre2-8)
set(PO_MIME_SHARED gpgme mount selinux idn2 z)
set(PO_MIME_STATIC_LINK)
if(NOT PMD_SANITIZE)
  foreach(lib ${PO_MIME_ARCHIVES})
    find_library(PO_A_${lib} NAMES lib${lib}.a)
    if(PO_A_${lib})
      list(APPEND PO_MIME_STATIC_LINK ${PO_A_${lib}})
    else()
      set(PO_MIME_STATIC_LINK)
      break()
    endif()
  endforeach()
  foreach(lib ${PO_MIME_SHARED})
    if(NOT PO_MIME_STATIC_LINK)
      break()
    endif()
    # The runtime library's own name: the development link may be missing.
    file(GLOB found /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/lib${lib}.so.[0-9]*)
    list(SORT found)
    list(LENGTH found n)
    if(n EQUAL 0)
      set(PO_MIME_STATIC_LINK)
    else()
      list(GET found 0 first)
      list(APPEND PO_MIME_STATIC_LINK ${first})
    endif()
  endforeach()
endif()
if(NOT PO_MIME_STATIC_LINK)
  set(PO_MIME_STATIC_LINK PkgConfig::GMIME)
endif()
