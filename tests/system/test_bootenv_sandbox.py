"""The boot-environment decision on the device's own identity entries, run as the unit
binary's Sandbox suites inside the device sandbox."""


def test_env_decision_and_rewrite_in_the_sandbox(sandbox):
    res = sandbox.run_unit_tests("SandboxEnv*")
    assert res.rc == 0, res.stdout + res.stderr
    assert "[  PASSED  ] 2 tests." in res.stdout
