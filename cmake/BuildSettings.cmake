# Build-time settings: network hosts and the release signing key. They end up in one generated
# header; services receive the values through their constructors.
set(TAVROLIN_CHANNEL "dev" CACHE STRING "Build channel: dev or release")
set_property(CACHE TAVROLIN_CHANNEL PROPERTY STRINGS dev release)

set(TAVROLIN_API_URL "" CACHE STRING "Service API base URL (with /api/v1)")
set(TAVROLIN_SIGNIN_URL "" CACHE STRING "Sign-in site origin")
set(TAVROLIN_ACCOUNT_URL "" CACHE STRING "Account site origin")
set(TAVROLIN_SITE_URL "" CACHE STRING "Public site origin")
set(TAVROLIN_CDN_URL "" CACHE STRING "Content network origin")
# Where the connectivity check looks for the internet: a host name to resolve and an endpoint
# answering 204. Development builds look at the loopback development network instead, so that a
# machine without outside access still gets past the start-up card.
set(TAVROLIN_CONNECTIVITY_HOST "" CACHE STRING "Public host name resolved by the connectivity check")
set(TAVROLIN_CONNECTIVITY_CHECK_URL "" CACHE STRING
    "Public HTTPS endpoint (path /generate_204) probed by the connectivity check")
set(TAVROLIN_RELEASE_PUBLIC_KEY_FILE "" CACHE FILEPATH "PEM file with the Ed25519 release public key")
# The remembered-session blob's key is derived from the machine id and this label; changing it
# makes every remembered session unreadable, so it keeps the value earlier launchers used.
set(TAVROLIN_SESSION_KEY_LABEL "marigold-tesserae::pavilions::k7q" CACHE STRING
    "Fixed label mixed into the remembered-session key")

# Registered domains of the game vendor's own authentication services; endpoints handed to the game
# may never point at them or at a subdomain of them.
set(TAVROLIN_DENIED_AUTH_DOMAINS "mojang.com;minecraftservices.com;minecraft.net" CACHE STRING
    "Authentication domains the game must never be sent to (list)")

set(_dev_key "${PROJECT_SOURCE_DIR}/devnet/keys/release-dev.pub.pem")
if(TAVROLIN_CHANNEL STREQUAL "dev")
  foreach(pair "API_URL;http://127.0.0.1:8000/api/v1" "SIGNIN_URL;http://127.0.0.1:3004"
               "ACCOUNT_URL;http://127.0.0.1:3002" "SITE_URL;http://127.0.0.1:3001"
               "CDN_URL;http://127.0.0.1:8088" "CONNECTIVITY_HOST;localhost"
               "CONNECTIVITY_CHECK_URL;http://127.0.0.1:8088/generate_204")
    list(GET pair 0 _name)
    list(GET pair 1 _value)
    if(TAVROLIN_${_name} STREQUAL "")
      set(TAVROLIN_${_name} "${_value}")
    endif()
  endforeach()
  if(TAVROLIN_RELEASE_PUBLIC_KEY_FILE STREQUAL "")
    set(TAVROLIN_RELEASE_PUBLIC_KEY_FILE "${_dev_key}")
  endif()
elseif(TAVROLIN_CHANNEL STREQUAL "release")
  if(TAVROLIN_CONNECTIVITY_HOST STREQUAL "")
    set(TAVROLIN_CONNECTIVITY_HOST "www.google.com")
  endif()
  if(TAVROLIN_CONNECTIVITY_CHECK_URL STREQUAL "")
    set(TAVROLIN_CONNECTIVITY_CHECK_URL "https://www.google.com/generate_204")
  endif()
  include(${CMAKE_CURRENT_LIST_DIR}/ReleaseSettings.cmake)
  set(TAVROLIN_DEV_KEY_FILE "${_dev_key}")
  tavrolin_release_settings_error(_release_error)
  if(NOT _release_error STREQUAL "")
    message(FATAL_ERROR "${_release_error}")
  endif()
else()
  message(FATAL_ERROR "TAVROLIN_CHANNEL must be dev or release")
endif()

file(READ "${TAVROLIN_RELEASE_PUBLIC_KEY_FILE}" TAVROLIN_RELEASE_PUBLIC_KEY_PEM)
string(STRIP "${TAVROLIN_RELEASE_PUBLIC_KEY_PEM}" TAVROLIN_RELEASE_PUBLIC_KEY_PEM)
# Another version than the project's, for a second build that tests publish as an update.
set(TAVROLIN_LAUNCHER_VERSION "" CACHE STRING "Launcher version to build in (empty: the project version)")
if(TAVROLIN_LAUNCHER_VERSION STREQUAL "")
  set(TAVROLIN_VERSION "${PROJECT_VERSION}")
elseif(TAVROLIN_LAUNCHER_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
  set(TAVROLIN_VERSION "${TAVROLIN_LAUNCHER_VERSION}")
else()
  message(FATAL_ERROR "TAVROLIN_LAUNCHER_VERSION must be three numbers such as 1.0.32: ${TAVROLIN_LAUNCHER_VERSION}")
endif()
set(TAVROLIN_DENIED_AUTH_DOMAINS_CXX "")
foreach(_domain IN LISTS TAVROLIN_DENIED_AUTH_DOMAINS)
  string(APPEND TAVROLIN_DENIED_AUTH_DOMAINS_CXX "\"${_domain}\", ")
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/src/buildconfig/settings.h.in
               ${PROJECT_BINARY_DIR}/generated/buildconfig/settings.h @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/src/buildconfig/version.h.in
               ${PROJECT_BINARY_DIR}/generated/buildconfig/version.h @ONLY)
