# The two commands of the README.
.PHONY: test demo build
test:
	bash scripts/test.sh
demo:
	bash scripts/demo.sh
build:
	bash scripts/deps.sh
	cmake --preset linux && cmake --build --preset linux
	cmake --preset windows && cmake --build --preset windows
