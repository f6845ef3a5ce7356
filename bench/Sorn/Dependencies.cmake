# The synthetic scanner of the tests renders the fringes and writes the rig's calibration files.
target_link_libraries(${name} PRIVATE KorSyntheticScanner)
