# Where the service controller keeps its service records and pid files: the system folder
# when run as root, else a folder under the user's data folder (XDG data home).
set(VELTO_SERVICE_SYSTEM_ROOT "/var/lib/kivo/services" CACHE PATH "Service records of the system (root) service controller")
set(VELTO_SERVICE_USER_SUBDIR "kivo/services" CACHE STRING "Service records of a user's service controller, below the user's data folder")
