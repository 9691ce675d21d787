# What the Debian package kestal-zozurizadaz installs (debian/rules runs `cmake --install` with
# the prefix /usr into the package's staging folder). Layout on the device:
#   /usr/lib/kestal-zozurizadaz/kestal-settings   the service; only systemd starts it
#   /var/lib/kestal-zozurizadaz/                  its working directory (conf/, update.cfg,
#                                                 dist/ with the front end and dist/log)
# The settings file conf/settings.cfg is not in the package: the service creates it on the
# first start, so an upgrade never touches the operator's settings or the signing key.
set(KS_STATE_DIR /var/lib/kestal-zozurizadaz)
set(KS_DIST_DIR ${PROJECT_SOURCE_DIR}/dist
    CACHE PATH "The built front end that the package ships in its working directory's dist/")

install(TARGETS kestal-settings RUNTIME DESTINATION lib/kestal-zozurizadaz)
if(IS_DIRECTORY ${KS_DIST_DIR})
  # dist/log is the log export's folder on the device, never shipped.
  install(DIRECTORY ${KS_DIST_DIR}/ DESTINATION ${KS_STATE_DIR}/dist
          PATTERN log EXCLUDE)
else()
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/placeholder-index.html
          DESTINATION ${KS_STATE_DIR}/dist RENAME index.html)
endif()
