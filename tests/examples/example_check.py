"""What the example checks share."""
import sys


def failer(program):
    """fail(message, output=""): prints the failed check and program's output, exits 1."""

    def fail(message, output=""):
        print("FAIL:", message)
        if output:
            print(f"--- {program} output ---")
            print(output)
        sys.exit(1)

    return fail
