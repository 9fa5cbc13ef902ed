"""speech-enrol, the voice enrolment tool: one module per concern. The build joins them into the one
file that runs as bin/speech-enrol (join_modules.py); __main__ holds its description and options."""
