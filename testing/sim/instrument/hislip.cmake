# HiSLIP front end of the simulated instrument (port 4880).
target_sources(qvsiminstr PRIVATE src/HislipServer.cpp)
