# Tests that measure how long the window's thread stands still. Beside a loaded suite they would measure the
# load of the other tests rather than the program's own work, so they run with nothing else beside them.
set_tests_properties(
    FirstDownloadWindowTest.TheWindowKeepsTurningWhileALargeJournalArrivesAndIsListed
    PROPERTIES RUN_SERIAL TRUE)
