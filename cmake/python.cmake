# The Python binding (python/norba): pure Python over libnorba.so through
# ctypes. Installed where the system's python3 looks for modules; its
# _config.py records where libnorba is installed.
find_program(NORBA_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(NORBA_PYTHON3 NAMES python3)

set(_nb_py_default "")
if(NORBA_PYTHON3)
  # Debian's python3 reads /usr/lib/python3/dist-packages (packages) and
  # /usr/local/lib/python3.X/dist-packages (local installs); elsewhere the
  # prefix's site-packages.
  execute_process(
    COMMAND ${NORBA_PYTHON3} -c "import sys, sysconfig
prefix = sys.argv[1]
if 'deb_system' in sysconfig.get_scheme_names():
    print('lib/python3/dist-packages' if prefix == '/usr' else 'lib/python3.%d/dist-packages' % sys.version_info[1])
else:
    import os
    path = sysconfig.get_path('purelib', 'posix_prefix', {'base': prefix, 'platbase': prefix})
    print(os.path.relpath(path, prefix))" ${CMAKE_INSTALL_PREFIX}
    OUTPUT_VARIABLE _nb_py_default OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
set(NORBA_PYTHON_DIR "${_nb_py_default}" CACHE PATH
    "Where the Python package norba is installed, relative to the prefix (empty: not installed)")

if(NORBA_PYTHON_DIR)
  set(NORBA_PY_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  configure_file(${CMAKE_SOURCE_DIR}/cmake/python_config.py.in ${CMAKE_BINARY_DIR}/python/_config.py @ONLY)
  install(FILES python/norba/__init__.py python/norba/_native.py python/norba/errors.py
                ${CMAKE_BINARY_DIR}/python/_config.py
          DESTINATION ${NORBA_PYTHON_DIR}/norba)
endif()
