# The neural model's set-up: the fetch's digest checks and the build's converter.
get_directory_property(_setup_python DIRECTORY ${PROJECT_SOURCE_DIR}/models/neural
                       DEFINITION TAVREL_SETUP_PYTHON)
add_test(NAME neural.model_setup
         COMMAND Python3::Interpreter -B ${CMAKE_CURRENT_SOURCE_DIR}/test_neural_model_setup.py)
set_tests_properties(neural.model_setup PROPERTIES
  ENVIRONMENT "TAVREL_SETUP_PYTHON=${_setup_python}" TIMEOUT 60)
