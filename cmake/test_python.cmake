# The Python that runs the end-to-end tests: the first python3 on PATH that can import
# their client libraries (pytest, websockets). A pyenv or venv python3 earlier on PATH often
# lacks them while Debian's /usr/bin/python3 (python3-pytest, python3-websockets) has them,
# so candidates are tried in turn rather than taking the first. -DPython3_EXECUTABLE=...
# chooses one by hand.
set(POLYRELAY_TEST_PYTHON_MODULES pytest websockets)

function(polyrelay_python_has_test_modules result candidate)
    list(JOIN POLYRELAY_TEST_PYTHON_MODULES ", " modules)
    execute_process(COMMAND ${candidate} -c "import ${modules}"
        RESULT_VARIABLE failed OUTPUT_QUIET ERROR_QUIET)
    if(failed)
        set(${result} FALSE PARENT_SCOPE)
    endif()
endfunction()

if(NOT Python3_EXECUTABLE)
    find_program(POLYRELAY_TEST_PYTHON NAMES python3 python
        VALIDATOR polyrelay_python_has_test_modules
        DOC "Python 3 with the end-to-end tests' modules")
    if(POLYRELAY_TEST_PYTHON)
        set(Python3_EXECUTABLE ${POLYRELAY_TEST_PYTHON} CACHE FILEPATH
            "Python 3 that runs the end-to-end tests")
    endif()
endif()
find_package(Python3 3.9 REQUIRED COMPONENTS Interpreter)

set(_usable TRUE)
polyrelay_python_has_test_modules(_usable ${Python3_EXECUTABLE})
if(NOT _usable)
    list(JOIN POLYRELAY_TEST_PYTHON_MODULES " and " _modules)
    message(WARNING "${Python3_EXECUTABLE} cannot import ${_modules}: the end-to-end tests "
        "will fail. Name a Python that has them with -DPython3_EXECUTABLE=..., or install "
        "them (Debian: python3-pytest python3-websockets, or scripts/install-deps.sh)")
else()
    message(STATUS "End-to-end tests run with ${Python3_EXECUTABLE}")
endif()
