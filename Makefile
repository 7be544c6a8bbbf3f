# The commands of the README.
.PHONY: test check demo build dist
# Everything, as .ci/run does.
test:
	bash scripts/test.sh
# The quick one: format check, Linux build, Linux tests.
check:
	bash scripts/check.sh
demo:
	bash scripts/demo.sh
build:
	bash scripts/deps.sh
	cmake --preset linux && cmake --build --preset linux
	cmake --preset windows && cmake --build --preset windows
# build/windows/zorulua-<version>-win64.zip: both programs, the user guide, examples/, LICENSE.
dist:
	cmake --preset windows && cmake --build --preset windows --target dist
