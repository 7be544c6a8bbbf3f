require [==[a]]b]==] require 'x\z
  y' --[[ require 'c' ]] require("d", 1)