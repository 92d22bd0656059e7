// SPDX-License-Identifier: MIT
pragma solidity ^0.8.20;

// A minimal ERC-20 token for the deposit checker's tests against a local EVM node. The whole
// supply (1,000,000 TST with 6 decimals) is minted to the deployer.
//
// TestToken.bin beside this file is its creation bytecode, compiled with solc 0.8.28
// (optimizer on, 200 runs, EVM version "paris").
contract TestToken {
    string public constant name = "Test Token";
    string public constant symbol = "TST";
    uint8 public constant decimals = 6;
    uint256 public totalSupply;
    mapping(address => uint256) public balanceOf;

    event Transfer(address indexed from, address indexed to, uint256 value);

    constructor() {
        totalSupply = 1_000_000 * 10 ** 6;
        balanceOf[msg.sender] = totalSupply;
        emit Transfer(address(0), msg.sender, totalSupply);
    }

    function transfer(address to, uint256 value) external returns (bool) {
        uint256 balance = balanceOf[msg.sender];
        require(balance >= value, "insufficient balance");
        unchecked {
            balanceOf[msg.sender] = balance - value;
        }
        balanceOf[to] += value;
        emit Transfer(msg.sender, to, value);
        return true;
    }
}
