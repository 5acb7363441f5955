# Install-time part of the packaging: works out /etc from the prefix in force
# (as GNUInstallDirs does at configure time: /usr gives /etc, /opt/x gives
# /etc/opt/x, anything else <prefix>/etc) and fills in the installed paths.
set(prefix "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/+$" "" prefix "${prefix}")
if(IS_ABSOLUTE "${PMD_SYSCONFDIR}")
  set(etc "${PMD_SYSCONFDIR}")
elseif(prefix STREQUAL "" OR prefix STREQUAL "/usr")
  set(etc "/etc")
elseif(prefix MATCHES "^/opt/")
  set(etc "/etc${prefix}")
else()
  set(etc "${prefix}/${PMD_SYSCONFDIR}")
endif()

set(PMD_FULL_BINDIR "${prefix}/${PMD_BINDIR}")
set(PMD_FULL_LIBEXECDIR "${prefix}/${PMD_LIBEXECDIR}")
set(PMD_FULL_SYSCONFDIR "${etc}")
set(PMD_FULL_DOCDIR "${prefix}/${PMD_DOCDIR}")
set(PMD_FULL_SBINDIR "${prefix}/${PMD_SBINDIR}")

# A folder of its own per install: the tests stage installs in parallel.
string(RANDOM LENGTH 12 tag)
set(gen "${PMD_PACKAGING_BIN}/generated-${tag}")
file(MAKE_DIRECTORY "${gen}")
foreach(pair "pmdorvan-run.in;pmdorvan-run"
             "pmdorvan-site.in;pmdorvan-site"
             "systemd/pmdorvan.service.in;pmdorvan.service"
             "systemd/pmdorvan.timer;pmdorvan.timer"
             "examples/pmdorvan.conf.in;pmdorvan.conf"
             "logrotate.in;pmdorvan"
             "default.in;default")
  list(GET pair 0 from)
  list(GET pair 1 to)
  configure_file("${PMD_PACKAGING_SRC}/${from}" "${gen}/${to}" @ONLY)
endforeach()

file(INSTALL DESTINATION "${PMD_FULL_LIBEXECDIR}" TYPE PROGRAM FILES "${gen}/pmdorvan-run")
file(INSTALL DESTINATION "${prefix}/${PMD_SBINDIR}" TYPE PROGRAM FILES "${gen}/pmdorvan-site")
file(INSTALL DESTINATION "${prefix}/lib/systemd/system" TYPE FILE
     FILES "${gen}/pmdorvan.service" "${gen}/pmdorvan.timer")
file(INSTALL DESTINATION "${prefix}/${PMD_DOCDIR}/examples" TYPE FILE
     FILES "${gen}/pmdorvan.conf" "${PMD_PACKAGING_SRC}/examples/site.conf")
file(INSTALL DESTINATION "${etc}/pmdorvan" TYPE FILE FILES "${gen}/pmdorvan.conf")
file(INSTALL DESTINATION "${etc}/logrotate.d" TYPE FILE FILES "${gen}/pmdorvan")
file(INSTALL DESTINATION "${etc}/default" TYPE FILE FILES "${gen}/default"
     RENAME pmdorvan)
file(REMOVE_RECURSE "${gen}")
