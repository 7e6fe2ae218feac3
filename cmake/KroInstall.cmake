# Installing the three programs (`cmake --install build/release --prefix PREFIX`: PREFIX/bin, and
# the README under PREFIX/share/doc/exchange-schedule-bench) and packaging them for Debian
# (`cpack -G DEB` in the build folder). Debian package names take no underscores, hence the
# hyphenated name; the package's dependencies are worked out by dpkg-shlibdeps from the libraries
# the installed programs link.

set(CMAKE_INSTALL_DOCDIR share/doc/exchange-schedule-bench
    CACHE PATH "Documentation folder (README.md)")
include(GNUInstallDirs)

install(TARGETS exchange_schedule_bench kro_snapshot_gen kro_compare
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME exchange-schedule-bench)
set(CPACK_PACKAGE_VENDOR "KRO compiler team")
set(CPACK_PACKAGE_CONTACT "KRO compiler team <kro-compiler@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Replay and validate production exchange scheduling without KRO hardware")
set(CPACK_PACKAGE_DESCRIPTION
    "kro-tests runs the exchange scheduler and code generator on snapshots, kro-snapshot-gen \
writes synthetic snapshots, kro-compare compares results and corpora of results.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY exchange-schedule-bench)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# kro-compare --plot draws with gnuplot; the programs run without it.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnuplot-nox, parallel")
include(CPack)
